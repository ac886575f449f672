#pragma once

#include "update/bootenv/boot_env.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The unit's 32-character product and chip information code, kept in the
// boot environment and in the first bytes of the dm2016 I2C EEPROM.
inline constexpr std::size_t chipinfo_length = 32;
inline constexpr const char* chipinfo_default = "TKC64H2701SA100E0110N00040000000";

// Descriptor of the EEPROM's bus, addressed to the chip, or a negative value.
int dm2016_open();
void dm2016_close(int fd);
// Reads count bytes from address start on into dest, one transfer per byte.
// 0 when all arrived; -1 when dest cannot hold them; otherwise the negative
// result of the failed transfer.
int read_dm2016_eeprom(int fd, unsigned start, unsigned count, std::span<std::uint8_t> dest);
// 1 when byte 0 of the EEPROM can be read, else 0.
int dm2016_is_present();
// Stores text as "chipinfo"; 0 when the environment holds exactly it after.
int set_chipinfo(BootEnv& env, const char* text);
// The chipinfo from the environment, else from the EEPROM (then stored),
// else the default. dest must be zero-filled and hold at least 33 bytes;
// -1 when it does not, else 0.
int get_chipinfo(BootEnv& env, std::span<char> dest);
