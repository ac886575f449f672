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

constexpr std::size_t none = std::string_view::npos;

// Where the digit after the first `marker` lies that starts a word and is
// followed by a bank digit ending that word; none when there is none.
std::size_t find_bank_digit(std::string_view whole, std::string_view marker)
{
    for (std::size_t at = whole.find(marker); at != std::string_view::npos; at = whole.find(marker, at + 1)) {
        if (at > 0 && is_word_char(whole[at - 1]) && is_word_char(marker.front()))
            continue;
        const std::size_t digit = at + marker.size();
        if (digit >= whole.size() || !is_bank_digit(whole[digit]))
            continue;
        if (digit + 1 < whole.size() && is_word_char(whole[digit + 1]))
            continue;
        return digit;
    }
    return none;
}

char* digit_in(std::span<char> text, std::string_view marker)
{
    const std::size_t at = find_bank_digit({text.data(), strnlen(text.data(), text.size())}, marker);
    return at == none ? nullptr : text.data() + at;
}

int bank_in(std::string_view text, std::string_view marker)
{
    const std::size_t at = find_bank_digit(text, marker);
    return at == none ? 0 : text[at] - '0';
}

} // namespace

char* kernel_bank_digit(std::span<char> bootcmd) { return digit_in(bootcmd, "ker"); }
char* rootfs_bank_digit(std::span<char> bootargs) { return digit_in(bootargs, "=fs"); }
int kernel_bank(std::string_view bootcmd) { return bank_in(bootcmd, "ker"); }
int rootfs_bank(std::string_view bootargs) { return bank_in(bootargs, "=fs"); }
