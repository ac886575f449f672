/*
 * Writes text as a quoted JSON string, whatever bytes it holds. ASCII is escaped or copied byte by
 * byte; from 0x80 up, utf8_length() decides whether a whole sequence is copied unchanged or one
 * byte is escaped, so the output stays valid UTF-8 even when the input is not.
 */
#include "common/json.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at the start of text, 0 when it
// does not start with one (overlong forms, surrogates and code points past
// U+10FFFF are not valid).
std::size_t utf8_length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Read without a size test, so text must not be empty; the caller's loop condition ensures
    // that.
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // The minimum catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and is refused.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

void json_write_string(std::FILE* out, std::string_view text)
{
    std::fputc('"', out);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c == '"' || c == '\\') {
            std::fputc('\\', out);
            std::fputc(c, out);
            ++i;
        } else if (c == '\n') {
            std::fputs("\\n", out);
            ++i;
        } else if (c == '\t') {
            std::fputs("\\t", out);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::fprintf(out, "\\u%04x", c);
            ++i;
        } else if (c < 0x80) {
            std::fputc(c, out);
            ++i;
        } else if (const std::size_t n = utf8_length(text.substr(i)); n != 0) {
            std::fwrite(text.data() + i, 1, n, out);
            i += n;
        } else {
            std::fprintf(out, "\\u%04x", c);
            ++i;
        }
    }
    std::fputc('"', out);
}
