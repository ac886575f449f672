#pragma once

#include <array>
#include <cstdint>
#include <memory>

// Inside of the boot environment store: the two copies' places, the age
// scheme of their flag bytes and the process-wide in-memory environment.

// Where one copy of the environment lives.
struct EnvDevice {
    std::array<char, 16> node{};   // the unit's device node, "/dev/mtd1"
    std::uint32_t offset = 0;      // of the copy in the device
    std::uint32_t size = 0;        // of the copy
    std::uint32_t erase_size = 0;  // fixed setting; all range arithmetic uses it
    std::uint32_t block_count = 0; // erase blocks the copy may occupy
    std::uint8_t flash_type = 0;   // MTD type code, recorded when the copy is read
};

// How the flag byte tells the newer copy.
enum class FlagScheme : std::uint8_t {
    none = 0,        // before a load has set it
    boolean = 1,     // NOR: 1 active, 0 obsolete
    incremental = 2, // NAND: counter, one more per write, wraps 255 -> 0
};

inline constexpr std::uint8_t env_flag_active = 1;
inline constexpr std::uint8_t env_flag_obsolete = 0;

// Layout of one copy: crc word, flag byte, data area.
inline constexpr std::uint32_t env_flag_offset = 4;
inline constexpr std::uint32_t env_data_offset = 5;

struct BootEnv {
    std::array<EnvDevice, 2> devices{};
    int current = 0;                       // copy chosen by env_load
    std::unique_ptr<std::uint8_t[]> image; // the current copy exactly as on flash
    FlagScheme flag_scheme = FlagScheme::none;
    bool loaded = false;                   // env_load succeeded; only then is image trusted
    // Whether a save may replace what the copies hold: one of them passed
    // its CRC, or both are erased (a new unit, nothing on them to lose).
    bool writable = false;
    std::array<bool, 2> crc_good{}; // of each copy, as the load or the last save found it
};

// What a load looks at in one copy to choose between them.
struct EnvCopyState {
    bool crc_good = false;
    std::uint8_t flag = 0;
};

// The copy a load makes current: the only one with a good CRC, or the newer
// by the flag scheme when both are good; copy 0 when neither is.
int env_choose_copy(EnvCopyState copy0, EnvCopyState copy1, FlagScheme scheme);
// The copy's crc word matches its data area.
bool env_crc_good(const std::uint8_t* copy);

// The one environment of this process.
BootEnv& boot_env();

// Fills the device table and checks that both nodes exist; 0 or -1.
int env_device_setup();
// Bytes of the current copy's data area.
std::uint32_t env_data_size();
// The value part of entry when its name is exactly name, else nullptr.
const char* env_match(const char* name, const char* entry);
