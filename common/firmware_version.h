#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// a.b.c.d: a = bits 31-24 (platform), b = 23-16, c = 15-8, d = 7-0.
using FirmwareVersion = std::uint32_t;
// year = bits 31-16, month = 15-8, day = 7-0.
using PackedDate = std::uint32_t;

struct VersionParts {
    unsigned a, b, c, d;
};

struct DateParts {
    unsigned year, month, day;
};

constexpr VersionParts split_version(FirmwareVersion v)
{
    return {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
}

constexpr FirmwareVersion make_version(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // The masks keep an oversized part out of its neighbour: b = 256 becomes 0 and leaves a
    // unchanged.
    return (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF);
}

// The version as every message and listing shows it: "a.b.c.d", each part
// in decimal.
struct VersionText {
    std::array<char, 16> chars{}; // "255.255.255.255" and its terminator
    const char* c_str() const { return chars.data(); }
};

constexpr VersionText version_text(FirmwareVersion v)
{
    VersionText text;
    std::size_t at = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (v >> shift) & 0xFF;
        if (shift != 24)
            text.chars[at++] = '.';
        if (part >= 100)
            text.chars[at++] = static_cast<char>('0' + part / 100);
        if (part >= 10)
            text.chars[at++] = static_cast<char>('0' + part / 10 % 10);
        text.chars[at++] = static_cast<char>('0' + part % 10);
    }
    return text;
}

constexpr DateParts split_date(PackedDate date)
{
    return {date >> 16, (date >> 8) & 0xFF, date & 0xFF};
}

constexpr PackedDate make_date(unsigned year, unsigned month, unsigned day)
{
    return (year & 0xFFFF) << 16 | (month & 0xFF) << 8 | (day & 0xFF);
}
