#include "platform/unit_path.h"
#include "update/image/image_file.h"
#include "update/image/image_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the analysis places the release's own update program; the caller
// runs it as root.
constexpr const char* program_path = "/dev/shm/update";

// A file made beside its final place, removed again unless it was renamed
// into place: nobody may run a program that is half written or corrupt.
class TempFile {
public:
    explicit TempFile(const platform::UnitPath& target)
    {
        if (target.text[0] == '\0') {
            errno = ENAMETOOLONG;
            return;
        }
        std::snprintf(name_.data(), name_.size(), "%s.XXXXXX", target.c_str());
        fd_.reset(::mkostemp(name_.data(), O_CLOEXEC));
    }
    ~TempFile()
    {
        if (fd_.valid())
            ::unlink(name_.data());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    int commit(const platform::UnitPath& target)
    {
        if (::rename(name_.data(), target.c_str()) != 0)
            return -1;
        fd_.reset();
        return 0;
    }

private:
    std::array<char, sizeof(platform::UnitPath::text) + 8> name_{};
    UniqueFd fd_;
};

// Copies the entry into tmp, checking its CRC on the way. 0, or -1 after a
// message.
int copy_program(int image_fd, const ImageEntry& e, const TempFile& tmp)
{
    CopiedBytes copied;
    if (copy_image_bytes(image_fd, tmp.fd(), e.offset, e.size, copied) != 0)
        return -1;
    if (copied.count != e.size || copied.crc != e.crc32) {
        std::fprintf(stderr, "check_img_crc %s failed\n", e.name.data());
        return -1;
    }
    return 0;
}

// Copies every "cmd" entry, in slot order, each checked by its CRC; only
// when all of them are good does the last one take the program's place, mode
// 0755. 0, or -1 after a message and with an earlier program left alone.
int place_program(int image_fd, const ImageHeader& header)
{
    const platform::UnitPath target = platform::unit_path(program_path);
    std::optional<TempFile> tmp;
    for (const ImageEntry& e : header.entries) {
        if (!e.present() || std::strcmp(e.name.data(), "cmd") != 0)
            continue;
        std::printf("Create file: %s \n", program_path);
        tmp.emplace(target);
        if (!tmp->valid()) {
            std::perror("open output imager");
            return -1;
        }
        if (copy_program(image_fd, e, *tmp) != 0)
            return -1;
    }
    if (!tmp)
        return 0;
    if (::fchmod(tmp->fd(), 0755) != 0) {
        std::fprintf(stderr, "chmod %s: %s\n", program_path, std::strerror(errno));
        return -1;
    }
    if (tmp->commit(target) != 0) {
        std::fprintf(stderr, "rename %s: %s\n", program_path, std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

int image_analysis(const char* image_path)
{
    if (!image_path_given(image_path))
        return -1;
    std::printf("==============name %s=\n", image_path);

    UniqueFd fd;
    ImageHeader header;
    if (open_image(image_path, fd, header) != 0)
        return -1;

    if (place_program(fd.get(), header) != 0) {
        std::fprintf(stderr, "write %s faild\n", program_path);
        return -1;
    }
    return 0;
}
