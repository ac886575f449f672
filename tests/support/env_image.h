#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class SimUnit;

// Raw boot-environment copies for setting up simulated units: a copy is
// 0x40000 bytes at offset 0 of /dev/mtd1 and /dev/mtd2, laid out as a
// little-endian CRC-32 of the data area, a flag byte, then the data area
// (entries "name=value" each followed by a zero byte, an empty entry ends
// the list).

inline constexpr std::uint32_t env_copy_size = 0x40000;
inline constexpr std::uint32_t env_copy_data_size = env_copy_size - 5;
// The environment devices are one fixed 512 KiB erase block each.
inline constexpr std::uint32_t env_device_size = 0x80000;
inline constexpr std::uint32_t env_erase_size = 0x80000;

// A copy holding `entries` in order, the rest of the data area zero. The CRC
// is the right one unless `crc` gives another.
std::vector<std::uint8_t> make_env_copy(const std::vector<std::string>& entries, std::uint8_t flag,
                                        std::optional<std::uint32_t> crc = std::nullopt);
// A copy whose data area is `data` (at most env_copy_data_size bytes), the
// rest zero. Same CRC rule.
std::vector<std::uint8_t> make_env_copy_raw(const std::vector<std::uint8_t>& data, std::uint8_t flag,
                                            std::optional<std::uint32_t> crc = std::nullopt);
// The CRC a copy should carry for its data area.
std::uint32_t env_copy_crc(const std::vector<std::uint8_t>& copy);

// Creates /dev/mtd1 and /dev/mtd2 as environment devices of the given kind
// ("nand" or "nor"), erased. `extra1` / `extra2` are appended to the
// geometry files (e.g. "bad=0\n").
void add_env_devices(const SimUnit& unit, const std::string& kind = "nand", const std::string& extra1 = {},
                     const std::string& extra2 = {});
// Writes a copy over the start of /dev/mtd<mtd>, keeping the rest of the file.
void put_env_copy(const SimUnit& unit, int mtd, const std::vector<std::uint8_t>& copy);
// A unit's usual state: both devices (NAND) hold `entries`, copy 0 with
// counter 1 and copy 1 with counter 0, so copy 0 is current.
void add_env(const SimUnit& unit, const std::vector<std::string>& entries);

// What the boot loader does when it saves a variable, as when it counts a
// start: both copies get `name=value` in place of any earlier definition,
// each keeping its flag byte.
void boot_loader_sets(const SimUnit& unit, const std::string& name, const std::string& value);

// What a copy on the unit's flash holds.
struct EnvCopyView {
    bool crc_ok = false;
    std::uint8_t flag = 0;
    std::vector<std::string> entries; // up to the empty entry (or the area's end)
};
EnvCopyView read_env_copy(const SimUnit& unit, int mtd);

// The copy the next load takes (0 or 1), worked out from the flash alone as
// the boot loader does: the copy with a good CRC; of two, the newer by the
// flag scheme of the devices' type (NOR: active 1 / obsolete 0; NAND: a
// counter that wraps from 255 to 0). -1: neither CRC is good, the default
// environment is used.
int next_env_copy(const SimUnit& unit);
int next_env_copy(const EnvCopyView& copy0, const EnvCopyView& copy1, bool nor);
// Every variable of the copy the next load takes; empty when neither CRC is
// good.
std::map<std::string, std::string> next_env_variables(const SimUnit& unit);
// The value of `name` in a copy's entries, or nothing.
std::optional<std::string> env_entry(const EnvCopyView& copy, const std::string& name);
