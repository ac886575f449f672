#pragma once

#include <array>
#include <cstdint>
#include <span>

// The boot loader's redundant environment: one object, made by the driver,
// loaded once and passed to what reads it (a const reference) or may save
// it (a non-const one).

// The device of the first copy. Every unit has it, so writers of the flash
// and the environment lock it (update/cli/run_lock.h).
inline constexpr const char* env_first_device = "/dev/mtd1";

// The largest copy and erase block the unit's environment devices have: the
// object's buffers are this big, so that a save allocates nothing.
inline constexpr std::uint32_t env_copy_max = 0x40000;
inline constexpr std::uint32_t env_erase_block_max = 0x80000;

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

// About 1 MiB: keep it where a large object can live (static storage or
// the heap), never on a thread's stack.
struct BootEnv {
    std::array<EnvDevice, 2> devices{};
    int current = 0; // copy chosen by env_load
    FlagScheme flag_scheme = FlagScheme::none;
    bool loaded = false; // env_load succeeded; only then is image trusted
    // Whether a save may replace what the copies hold: one of them passed
    // its CRC, or both are erased (a new unit, nothing on them to lose).
    bool writable = false;
    std::array<bool, 2> crc_good{}; // of each copy, as the load or the last save found it
    // The current copy exactly as on flash.
    std::array<std::uint8_t, env_copy_max> image{};
    // The other copy during a load, the edited image before a save, a copy
    // read back after its write.
    std::array<std::uint8_t, env_copy_max> scratch{};
    // The erase block a save rewrites, with what the copy does not cover.
    std::array<std::uint8_t, env_erase_block_max> block{};
};

// Reads both copies from flash and keeps the chosen one; 0 or -1. A failed
// load leaves nothing that could be written back.
int env_load(BootEnv& env);
// The value of a variable, or nullptr. Valid until the next save.
const char* env_get(const BootEnv& env, const char* name);
// Replaces or adds a variable and writes both copies back; 0 or -1.
int env_set(BootEnv& env, const char* name, const char* value);
struct EnvAssignment {
    const char* name;
    const char* value; // nullptr: the variable is removed
};
// Applies every assignment in memory, then writes both copies once, so the
// variables reach flash together or not at all; 0 or -1.
int env_set_all(BootEnv& env, std::span<const EnvAssignment> assignments);
// Prints every variable as name=value, one per line; 0 or -1.
int hs_printenv(const BootEnv& env);
// The environment was loaded, but neither copy passed its CRC although
// they hold data (damaged, or written by a boot loader with another
// environment size): the values are the built-in defaults, and no save
// overwrites the copies with them. Erased copies (a new unit) are not
// damaged: they take the defaults as the boot loader would.
bool env_copies_damaged(const BootEnv& env);
// How the load, or the last save, found the two copies: how many pass
// their CRC check, and the device of one that does not.
struct EnvCopyHealth {
    bool loaded = false;
    int good = 0;
    const char* failed_device = nullptr;
};
EnvCopyHealth env_copy_health(const BootEnv& env);
// A run that may write refused on such copies.
inline constexpr int env_not_valid = -39;
// The refusal of a write to such copies, on stderr.
void env_report_not_writable(const BootEnv& env);
