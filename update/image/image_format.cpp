/*
 * Translates between the raw 2048-byte header and ImageHeader field by field, so host byte order
 * and struct padding play no part. Both functions use the same offsets and must be changed
 * together. Decoding validates nothing: offsets and sizes come out as the bytes give them.
 */
#include "update/image/image_format.h"

#include "common/little_endian.h"

#include <algorithm>
#include <cstring>

ImageHeader decode_image_header(std::span<const std::uint8_t, image_header_size> raw)
{
    ImageHeader h;
    for (int i = 0; i < image_kind_count; ++i) {
        const std::uint8_t* p = raw.data() + i * image_entry_size;
        ImageEntry& e = h.entries[i];
        e.offset = load_le32(p + 0);
        e.size = load_le32(p + 4);
        e.version = load_le32(p + 8);
        e.addr = load_le32(p + 12);
        e.flag = load_le32(p + 16);
        e.date = load_le32(p + 20);
        std::memcpy(e.name.data(), p + 24, e.name.size());
        // The name fills bytes 24 to 75 of the slot; forcing the last one to zero lets readers
        // print it with %s.
        e.name.back() = '\0';
        e.crc32 = load_le32(p + 76);
    }
    const std::uint8_t* ai = raw.data() + image_ai_offset;
    // Low word first: stored words 2 and 1 give 0x0000000100000002.
    h.ai_upfw_val = std::uint64_t(load_le32(ai)) | std::uint64_t(load_le32(ai + 4)) << 32;
    return h;
}

void encode_image_header(const ImageHeader& header, std::span<std::uint8_t, image_header_size> raw)
{
    std::fill(raw.begin(), raw.end(), 0);
    for (int i = 0; i < image_kind_count; ++i) {
        std::uint8_t* p = raw.data() + i * image_entry_size;
        const ImageEntry& e = header.entries[i];
        store_le32(p + 0, e.offset);
        store_le32(p + 4, e.size);
        store_le32(p + 8, e.version);
        store_le32(p + 12, e.addr);
        store_le32(p + 16, e.flag);
        store_le32(p + 20, e.date);
        // Copies 51 bytes, so byte 75 keeps its zero from the fill.
        std::memcpy(p + 24, e.name.data(), e.name.size() - 1);
        store_le32(p + 76, e.crc32);
    }
    std::uint8_t* ai = raw.data() + image_ai_offset;
    store_le32(ai, static_cast<std::uint32_t>(header.ai_upfw_val));
    store_le32(ai + 4, static_cast<std::uint32_t>(header.ai_upfw_val >> 32));
}
