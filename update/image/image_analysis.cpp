#include "platform/temp_file.h"
#include "platform/unit_path.h"
#include "update/image/entry_limits.h"
#include "update/image/image_file.h"
#include "update/image/image_io.h"

#include <algorithm>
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

// Copies the entry into tmp, checking its CRC on the way and, with an
// observer, its bytes. 0, or -1 or the observer's result after a message.
int copy_program(const ImageSource& image, int slot, const ImageEntry& e, const platform::TempFile& tmp,
                 StreamBuffer buffer, PassObserver* observer)
{
    const EntryCopy c = copy_entry(image, tmp.fd(), e, {PassKind::read, slot, program_path, e.size}, buffer, observer);
    if (c.verdict != 0)
        return c.verdict;
    if (c.copied != 0)
        return -1;
    if (!c.matches) {
        std::fprintf(stderr, "check_img_crc %s failed\n", e.name.data());
        return -1;
    }
    return 0;
}

// Copies every "cmd" entry, in slot order, each checked by its CRC; only
// when all of them are good does the last one take the program's place, mode
// 0755 whatever the umask. 0, or -1 (or the observer's result) after a message and with an
// earlier program left alone.
int place_program(const ImageSource& image, const ImageHeader& header, StreamBuffer buffer, PassObserver* observer,
                  StreamJudge* judge)
{
    const platform::UnitPath target = platform::unit_path(program_path);
    std::optional<platform::TempFile> tmp;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = header.entries[slot];
        if (!e.present() || std::strcmp(e.name.data(), "cmd") != 0)
            continue;
        std::printf("Create file: %s \n", program_path);
        tmp.emplace(target.c_str(), platform::placed_program_mode);
        if (!tmp->valid()) {
            std::perror("open output imager");
            return -1;
        }
        if (int r = copy_program(image, slot, e, *tmp, buffer, observer); r != 0)
            return r;
    }
    // A stream is judged as a whole, once it has ended.
    if (image.stream()) {
        std::uint64_t entries_end = image.position();
        for (const ImageEntry& e : header.entries) {
            if (e.present())
                entries_end = std::max(entries_end, std::uint64_t{e.offset} + e.size);
        }
        if (image.drain(entries_end - image.position() + stream_tail_max, buffer) != 0) {
            std::fprintf(stderr, "The stream does not end after its last entry\n");
            return -1;
        }
        if (judge) {
            if (int verdict = judge->verdict(); verdict != 0)
                return verdict;
        }
    }
    if (!tmp)
        return 0;
    if (tmp->commit() != 0) {
        std::fprintf(stderr, "rename %s: %s\n", program_path, std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

int image_analysis(const ImageSource& image, StreamBuffer buffer, PassObserver* observer, StreamJudge* judge)
{
    if (!image_path_given(image))
        return -1;
    std::printf("==============name %s=\n", image.path());

    RawImageHeader raw;
    if (read_image_header(image, raw) != 0)
        return -1;
    if (int verdict = observe_header(observer, image); verdict != 0)
        return verdict;

    const ImageHeader header = decode_image_header(raw);
    if (check_entry_limits(header) != 0)
        return -1;
    if (int r = place_program(image, header, buffer, observer, judge); r != 0) {
        std::fprintf(stderr, "write %s faild\n", program_path);
        return r;
    }
    return 0;
}
