#include "update/image/image_format.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

ImageHeader decode_image_header(std::span<const std::uint8_t, image_header_size> raw)
{
    ImageHeader h;
    for (int i = 0; i < image_kind_count; ++i) {
        const std::uint8_t* p = raw.data() + i * image_entry_size;
        ImageEntry& e = h.entries[i];
        e.offset = get32(p + 0);
        e.size = get32(p + 4);
        e.version = get32(p + 8);
        e.addr = get32(p + 12);
        e.flag = get32(p + 16);
        e.date = get32(p + 20);
        std::memcpy(e.name.data(), p + 24, e.name.size());
        e.name.back() = '\0';
        e.crc32 = get32(p + 76);
    }
    const std::uint8_t* ai = raw.data() + image_ai_offset;
    h.ai_upfw_val = std::uint64_t(get32(ai)) | std::uint64_t(get32(ai + 4)) << 32;
    return h;
}

void encode_image_header(const ImageHeader& header, std::span<std::uint8_t, image_header_size> raw)
{
    std::fill(raw.begin(), raw.end(), 0);
    for (int i = 0; i < image_kind_count; ++i) {
        std::uint8_t* p = raw.data() + i * image_entry_size;
        const ImageEntry& e = header.entries[i];
        put32(p + 0, e.offset);
        put32(p + 4, e.size);
        put32(p + 8, e.version);
        put32(p + 12, e.addr);
        put32(p + 16, e.flag);
        put32(p + 20, e.date);
        std::memcpy(p + 24, e.name.data(), e.name.size() - 1);
        put32(p + 76, e.crc32);
    }
    std::uint8_t* ai = raw.data() + image_ai_offset;
    put32(ai, static_cast<std::uint32_t>(header.ai_upfw_val));
    put32(ai + 4, static_cast<std::uint32_t>(header.ai_upfw_val >> 32));
}
