/*
 * Checks JSON text by recursive descent without building anything from it. json_valid() starts one
 * Parser and calls value(), which picks a check by the next character; members() calls value()
 * again for what arrays and objects hold. The checks share the position i and move it past what
 * they accept. After a false it may stand anywhere, so a failure is passed straight up and nothing
 * is tried again.
 */
#include "tests/support/json_check.h"

#include <cstdint>

namespace {

struct Parser {
    std::string_view s;
    std::size_t i = 0;
    int depth = 0;

    bool at_end() const { return i >= s.size(); }
    // The '\0' at the end matches nothing the grammar looks for, so callers can compare without
    // testing for the end first.
    char peek() const { return at_end() ? '\0' : s[i]; }
    void space()
    {
        while (!at_end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }
    bool literal(std::string_view word)
    {
        if (s.substr(i, word.size()) != word)
            return false;
        i += word.size();
        return true;
    }
    bool digits()
    {
        const std::size_t from = i;
        while (!at_end() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > from;
    }
    bool number()
    {
        if (peek() == '-')
            ++i;
        // A leading 0 stands alone: in 01 the number ends after the 0, and the 1 left over makes
        // the caller fail.
        if (peek() == '0')
            ++i;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++i;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i;
            if (peek() == '+' || peek() == '-')
                ++i;
            if (!digits())
                return false;
        }
        return true;
    }
    bool utf8()
    {
        const auto lead = static_cast<std::uint8_t>(s[i]);
        std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        std::uint32_t code = lead & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (b & 0x3Fu);
        }
        // The smallest code that needs n bytes; a lower one is an overlong form, as E0 80 80,
        // which decodes to 0.
        const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += n;
        return true;
    }
    bool string()
    {
        if (peek() != '"')
            return false;
        ++i;
        while (!at_end()) {
            const auto c = static_cast<std::uint8_t>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++i;
                const char e = peek();
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k) {
                        const char h = i + k < s.size() ? s[i + k] : '\0';
                        if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
                            return false;
                    }
                    // i stands on the u here, so 5 passes it and its four hex digits.
                    i += 5;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    ++i;
                } else {
                    return false;
                }
            } else if (c < 0x80) {
                ++i;
            } else if (!utf8()) {
                return false;
            }
        }
        return false;
    }
    bool value()
    {
        // Limits the recursion: 64 arrays inside each other pass if the innermost is empty, while
        // a value in it would be level 65. The count is not taken back here, as the whole check
        // ends with this failure.
        if (++depth > 64)
            return false;
        space();
        bool ok = false;
        switch (peek()) {
        case '{':
            ok = members('}', true);
            break;
        case '[':
            ok = members(']', false);
            break;
        case '"':
            ok = string();
            break;
        case 't':
            ok = literal("true");
            break;
        case 'f':
            ok = literal("false");
            break;
        case 'n':
            ok = literal("null");
            break;
        default:
            ok = number();
        }
        --depth;
        // White space after the value is taken here, so members() can look for ',' or the closing
        // character at once, and json_valid() for the end.
        space();
        return ok;
    }
    bool members(char close, bool object)
    {
        ++i;
        space();
        // Emptiness is settled before the loop, because after a comma another item must follow: in
        // [1,] value() meets the ] and fails.
        if (peek() == close) {
            ++i;
            return true;
        }
        for (;;) {
            if (object) {
                space();
                if (!string())
                    return false;
                space();
                if (peek() != ':')
                    return false;
                ++i;
            }
            if (!value())
                return false;
            if (peek() == close) {
                ++i;
                return true;
            }
            if (peek() != ',')
                return false;
            ++i;
        }
    }
};

} // namespace

bool json_valid(std::string_view text)
{
    Parser p{text};
    return p.value() && p.at_end();
}
