/*
 * Finds a bank digit by searching for a marker and then checking the characters on either side;
 * the two public functions differ only in their marker.
 */
#include "update/flash/bank_name.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

bool is_word_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool is_bank_digit(char c)
{
    return c == '1' || c == '2';
}

// The digit after the first `marker` that starts a word and is followed by
// a bank digit ending that word.
char* find_bank_digit(std::span<char> text, std::string_view marker)
{
    const std::string_view whole(text.data(), strnlen(text.data(), text.size()));
    // A rejected match moves the search on by one character: in "kerneladdr ker1" the first "ker"
    // fails at 'n' and the second is found.
    for (std::size_t at = whole.find(marker); at != std::string_view::npos; at = whole.find(marker, at + 1)) {
        // Matters for "ker" only: "=fs" starts with '=', so it may follow a letter.
        if (at > 0 && is_word_char(whole[at - 1]) && is_word_char(marker.front()))
            continue;
        const std::size_t digit = at + marker.size();
        if (digit >= whole.size() || !is_bank_digit(whole[digit]))
            continue;
        if (digit + 1 < whole.size() && is_word_char(whole[digit + 1]))
            continue;
        return text.data() + digit;
    }
    return nullptr;
}

} // namespace

char* kernel_bank_digit(std::span<char> bootcmd)
{
    return find_bank_digit(bootcmd, "ker");
}

char* rootfs_bank_digit(std::span<char> bootargs)
{
    return find_bank_digit(bootargs, "=fs");
}
