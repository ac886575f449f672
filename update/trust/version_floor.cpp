/*
 * Reads the unit's minimum firmware version from a small text file and refuses an image whose
 * kernel or root filesystem version is lower. Reading ends in one of three states, and the check
 * acts on that state alone. Just a missing file or path counts as no floor; other failures to
 * open, read or parse it lead to refusal. Nothing is cached, so each check reads the file again.
 */
#include "update/trust/version_floor.h"

#include "platform/outside_file.h"
#include "platform/unit_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace trust {

namespace {

// "a.b.c.d", each part 1 to 3 decimal digits of at most 255.
bool parse_version(std::string_view text, FirmwareVersion& version)
{
    std::array<unsigned, 4> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        const std::size_t start = at;
        // Stopping after three digits keeps a part at 999 or less, so the sum cannot overflow. A
        // fourth digit stays unread and fails the next test: in "1.2.3.1234" the 4 is left over at
        // the end.
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
            parts[i] = parts[i] * 10 + static_cast<unsigned>(text[at++] - '0');
        if (at == start || parts[i] > 255)
            return false;
    }
    if (at != text.size())
        return false;
    version = make_version(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

VersionFloor unusable(const char* problem)
{
    VersionFloor floor;
    floor.state = VersionFloor::State::unusable;
    // The text is copied, cut to 95 characters if longer, so callers may pass a local buffer.
    std::snprintf(floor.problem.data(), floor.problem.size(), "%s", problem);
    return floor;
}

void print_version(FirmwareVersion v)
{
    std::fputs(version_text(v).c_str(), stderr);
}

} // namespace

VersionFloor unit_version_floor()
{
    const platform::OutsideFile file = platform::open_outside_file(platform::unit_path(version_floor_path).c_str());
    if (file.error == ENOENT || file.error == ENOTDIR)
        return {};
    if (file.kind) {
        std::array<char, 96> why{};
        std::snprintf(why.data(), why.size(), "it is %s, not a regular file", file.kind);
        return unusable(why.data());
    }
    // A longer file is not one version line; one byte more tells.
    std::array<char, 32> text{};
    ssize_t n = -1;
    // If the open failed, n stays -1 and the message below takes its reason from errno.
    errno = file.error;
    if (file.fd.valid()) {
        do
            n = ::read(file.fd.get(), text.data(), text.size());
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        std::array<char, 96> why{};
        std::snprintf(why.data(), why.size(), "cannot read it: %s", std::strerror(errno));
        return unusable(why.data());
    }
    std::string_view line(text.data(), static_cast<std::size_t>(n));
    // One newline is dropped; a second one, or a carriage return, makes parse_version fail.
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.empty())
        return unusable("it is empty");
    VersionFloor floor;
    if (static_cast<std::size_t>(n) == text.size() || !parse_version(line, floor.version))
        return unusable("it is not one line a.b.c.d");
    floor.state = VersionFloor::State::set;
    return floor;
}

int check_version_floor(const ImageHeader& header)
{
    const VersionFloor floor = unit_version_floor();
    switch (floor.state) {
    case VersionFloor::State::none:
        return 0;
    case VersionFloor::State::unusable:
        std::fprintf(stderr, "The version floor %s cannot be used (%s): every image is refused\n", version_floor_path,
                     floor.problem.data());
        return version_floor_refused;
    case VersionFloor::State::set:
        break;
    }
    for (ImageKind kind : {ImageKind::ker, ImageKind::fs}) {
        // A slot counts with its version even without its component: an
        // image made to lack one does not slip past.
        const ImageEntry& e = header.entry(kind);
        // An equal version passes. The first slot below the floor ends the check, so a later one
        // is not reported.
        if (e.version >= floor.version)
            continue;
        std::fprintf(stderr, "The image's %s version ", image_kind_names[static_cast<int>(kind)]);
        print_version(e.version);
        std::fputs(" is below this unit's version floor ", stderr);
        print_version(floor.version);
        std::fputc('\n', stderr);
        return version_floor_refused;
    }
    return 0;
}

} // namespace trust
