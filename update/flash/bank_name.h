#pragma once

#include <span>
#include <string_view>

// Where the boot settings name a bank: the kernel partition in bootcmd
// ("ker1" or "ker2", as in nand read ${addr} ker1 0x400000) and the root
// filesystem in bootargs ("=fs1" or "=fs2", as in ubi.mtd=fs1).
//
// A name counts only as a whole word: "ker" or "fs" begins the text or
// follows a character that cannot be part of an identifier (anything but a
// letter, a digit or '_'; for "fs" it must be '='), then comes the bank digit,
// then the text ends or such a character follows. So kerneladdr, ker12,
// mker1 and root=fsroot name no bank.
//
// Each returns the digit of the first such name, to be edited in place (the
// switch never changes a setting's length), or nullptr when there is none.
// The text is read up to its terminating zero, never past the span.
char* kernel_bank_digit(std::span<char> bootcmd);
char* rootfs_bank_digit(std::span<char> bootargs);
// The bank of that first name (1 or 2), or 0 when there is none.
int kernel_bank(std::string_view bootcmd);
int rootfs_bank(std::string_view bootargs);

// Edits both settings in place (each text zero-terminated inside its
// span) from the running bank to the other one and drops the static
// address from bootargs: the new bank is booted without the running one's.
// 0; -4 when either names no bank; -10 when they do not name the running
// bank, or the bank was named only inside the address; each after a
// message.
int switch_to_idle_bank(std::span<char> bootargs, std::span<char> bootcmd, int running);
// Whether both settings name the bank other than the running one, as a
// switch left them. 0, or -10 after a message.
int check_idle_bank(std::string_view bootargs, std::string_view bootcmd, int running);
