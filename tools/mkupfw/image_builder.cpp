#include "tools/mkupfw/image_builder.h"

#include "common/crc32.h"
#include "tools/mkupfw/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mkupfw {

namespace {

constexpr std::size_t chunk_size = 65536;

bool too_large(const char* label, std::uint64_t end)
{
    // An end of exactly 4 GiB passes: the last byte is then at 0xFFFFFFFF, and because the header
    // takes up the start, each component's offset and size still fit 32 bits.
    if (end <= max_image_size)
        return false;
    std::fprintf(stderr,
                 "mkupfw: %s: the image would end at byte %" PRIu64 ", past the 32-bit offsets of the header "
                 "(at most %" PRIu64 ")\n",
                 label, end, max_image_size);
    return true;
}

std::uint64_t filled_size(std::uint64_t size, std::uint32_t alignment)
{
    // Integer division rounds up here: 5000 bytes at 2048 give 7047 / 2048 = 3, so 6144. A size
    // already on a multiple stays as it is.
    return (size + alignment - 1) / alignment * alignment;
}

// Refuses, before anything is written, inputs that are empty or that would
// push the image past 32-bit offsets (when their size is known up front).
int check_inputs(const ImagePlan& plan)
{
    if (plan.ai_upfw_val & ~ai_defined_bits) {
        std::fprintf(stderr, "mkupfw: AI mask 0x%" PRIx64 " sets bits that belong to no AI capability (allowed: 0x%" PRIx64 ")\n",
                     plan.ai_upfw_val, ai_defined_bits);
        return -1;
    }
    std::uint64_t end = image_header_size;
    for (int i = 0; i < image_kind_count; ++i) {
        const ComponentInput& in = plan.inputs[i];
        if (in.fd < 0)
            continue;
        struct stat st;
        if (::fstat(in.fd, &st) != 0) {
            std::fprintf(stderr, "mkupfw: %s: %s\n", in.label, std::strerror(errno));
            return -1;
        }
        if (!S_ISREG(st.st_mode))
            continue; // a pipe: its size shows while it streams
        const off_t here = ::lseek(in.fd, 0, SEEK_CUR);
        // Reading starts at the descriptor's current position, so only the bytes from there on
        // count. A failed lseek (-1) is taken as position 0.
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size - std::max<off_t>(here, 0));
        if (size == 0) {
            std::fprintf(stderr, "mkupfw: %s: the %s component is empty\n", in.label, image_kind_names[i]);
            return -1;
        }
        end += filled_size(size, component_alignment(static_cast<ImageKind>(i)));
        if (too_large(in.label, end))
            return -1;
    }
    return 0;
}

// Streams one component to offset, fills it up with 0xFF and sets the
// entry's offset, size and CRC.
int append_component(const ComponentInput& in, ImageKind kind, int out_fd, std::uint64_t offset, ImageEntry& entry)
{
    std::vector<std::uint8_t> buf(chunk_size);
    std::uint64_t count = 0;
    std::uint32_t crc = 0;
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "mkupfw: read %s: %s\n", in.label, std::strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        const auto got = static_cast<std::size_t>(n);
        // Checked before each write, with the fill included: check_inputs could not know a pipe's
        // size, and a regular file may have grown since.
        if (too_large(in.label, offset + filled_size(count + got, component_alignment(kind))))
            return -1;
        if (!write_at(out_fd, {buf.data(), got}, offset + count))
            return -1;
        crc = crc32_update(crc, buf.data(), got);
        count += got;
    }
    if (count == 0) {
        std::fprintf(stderr, "mkupfw: %s: the %s component is empty\n", in.label, image_kind_names[static_cast<int>(kind)]);
        return -1;
    }
    const std::uint64_t size = filled_size(count, component_alignment(kind));
    // The fill is part of the entry's size and CRC. A boot loader may need up to 131071 bytes of
    // it, more than the buffer holds, hence the loop.
    std::fill(buf.begin(), buf.end(), 0xFF);
    while (count < size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - count));
        if (!write_at(out_fd, {buf.data(), n}, offset + count))
            return -1;
        crc = crc32_update(crc, buf.data(), n);
        count += n;
    }
    entry.offset = static_cast<std::uint32_t>(offset);
    entry.size = static_cast<std::uint32_t>(size);
    entry.crc32 = crc;
    return 0;
}

} // namespace

bool entries_overlap(const ImageHeader& header, int& first, int& second)
{
    for (int a = 0; a < image_kind_count; ++a) {
        const ImageEntry& ea = header.entries[a];
        for (int b = a + 1; b < image_kind_count && ea.present(); ++b) {
            const ImageEntry& eb = header.entries[b];
            if (!eb.present())
                continue;
            if (std::uint64_t{ea.offset} < std::uint64_t{eb.offset} + eb.size &&
                std::uint64_t{eb.offset} < std::uint64_t{ea.offset} + ea.size) {
                first = a;
                second = b;
                return true;
            }
        }
    }
    return false;
}

int build_upgrade_image(const ImagePlan& plan, int out_fd, ImageHeader& header)
{
    if (check_inputs(plan) != 0)
        return -1;
    header = ImageHeader{};
    header.ai_upfw_val = plan.ai_upfw_val;
    std::uint64_t end = image_header_size;
    for (int i = 0; i < image_kind_count; ++i) {
        ImageEntry& e = header.entries[i];
        std::snprintf(e.name.data(), e.name.size(), "%s", image_kind_names[i]);
        e.version = plan.versions[i];
        if (plan.inputs[i].fd < 0)
            continue;
        if (append_component(plan.inputs[i], static_cast<ImageKind>(i), out_fd, end, e) != 0)
            return -1;
        e.date = plan.date;
        end += e.size;
    }
    // Back to back they cannot overlap; the check keeps it so.
    if (int a = 0, b = 0; entries_overlap(header, a, b)) {
        std::fprintf(stderr, "mkupfw: entries %s and %s overlap\n", image_kind_names[a], image_kind_names[b]);
        return -1;
    }
    RawImageHeader raw;
    encode_image_header(header, raw);
    if (!write_at(out_fd, raw, 0))
        return -1;
    if (::ftruncate(out_fd, static_cast<off_t>(end)) != 0) {
        std::fprintf(stderr, "mkupfw: write output: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace mkupfw
