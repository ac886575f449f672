#include "update/flash/bank_name.h"

#include <cctype>
#include <cstdio>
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

constexpr const char* bank_mismatch = "unknow fs partition or current fs mismatch bootargs fs!\n";

// Points both settings at the other bank. 0, -4 or -10 after a message.
int switch_digits(std::span<char> bootargs, std::span<char> bootcmd, int running)
{
    char* fs_digit = rootfs_bank_digit(bootargs);
    if (!fs_digit) {
        std::fprintf(stderr, "cmdline: %s \n", bootargs.data());
        std::fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
        return -4;
    }
    if (running == 2 && *fs_digit == '2') {
        *fs_digit = '1';
        std::puts("  current is fs2 ");
    } else if (running == 1 && *fs_digit == '1') {
        *fs_digit = '2';
        std::puts("  current is fs1 ");
    } else {
        std::fputs(bank_mismatch, stderr);
        return -10;
    }

    char* ker_digit = kernel_bank_digit(bootcmd);
    if (!ker_digit) {
        std::fprintf(stderr, " bootcmd is null!\n");
        return -4;
    }
    // The run writes the other bank's kernel: when that is the one the boot
    // loader loads now, a cut during the write leaves nothing to boot.
    if (*ker_digit != (running == 2 ? '2' : '1')) {
        std::fputs(bank_mismatch, stderr);
        return -10;
    }
    *ker_digit = running == 2 ? '1' : '2';
    std::puts(running == 2 ? "  current is ker2 " : "  current is ker1 ");
    return 0;
}

// The new bank is booted without the static address of the running one.
void drop_static_ip(std::span<char> bootargs)
{
    char* ip = std::strstr(bootargs.data(), " ip=");
    if (!ip) {
        std::puts("bootcmd do not have ip");
        return;
    }
    std::puts("bootargs have ip");
    char* next = std::strchr(ip + 1, ' ');
    if (!next) {
        std::puts("bootargs do not have blank");
        return;
    }
    // Works in place on the whole copy, terminator included.
    std::memmove(ip, next, std::strlen(next) + 1);
}

} // namespace

char* kernel_bank_digit(std::span<char> bootcmd) { return digit_in(bootcmd, "ker"); }
char* rootfs_bank_digit(std::span<char> bootargs) { return digit_in(bootargs, "=fs"); }
int kernel_bank(std::string_view bootcmd) { return bank_in(bootcmd, "ker"); }
int rootfs_bank(std::string_view bootargs) { return bank_in(bootargs, "=fs"); }

int switch_to_idle_bank(std::span<char> bootargs, std::span<char> bootcmd, int running)
{
    if (int r = switch_digits(bootargs, bootcmd, running); r != 0)
        return r;
    drop_static_ip(bootargs);
    // A bank named inside the address leaves with it: the settings stored
    // would name no bank, or the running one, for the kernel written.
    if (const char* fs = rootfs_bank_digit(bootargs); !fs || *fs != (running == 2 ? '1' : '2')) {
        std::fputs(bank_mismatch, stderr);
        return -10;
    }
    return 0;
}

int check_idle_bank(std::string_view bootargs, std::string_view bootcmd, int running)
{
    const int idle = running == 2 ? 1 : 2;
    if ((running != 1 && running != 2) || rootfs_bank(bootargs) != idle || kernel_bank(bootcmd) != idle) {
        std::fputs(bank_mismatch, stderr);
        return -10;
    }
    return 0;
}
