#include "platform/image_hook.h"

#include "common/unique_fd.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

// SIM_REPLACE_VERIFIED_IMAGE=FILE overwrites the verified image in place
// (same file, so descriptors opened later and earlier both see it) with the
// bytes of FILE.
void image_verified(const char* image_path)
{
    const char* source = std::getenv("SIM_REPLACE_VERIFIED_IMAGE");
    if (!source || !*source)
        return;
    UniqueFd in(::open(source, O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(image_path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!in.valid() || !out.valid()) {
        std::fprintf(stderr, "sim: cannot replace %s with %s\n", image_path, source);
        return;
    }
    std::array<char, 65536> buf;
    ssize_t n;
    while ((n = ::read(in.get(), buf.data(), buf.size())) > 0) {
        if (::write(out.get(), buf.data(), static_cast<std::size_t>(n)) != n) {
            std::fprintf(stderr, "sim: cannot replace %s\n", image_path);
            return;
        }
    }
}

} // namespace platform
