#pragma once

#include "update/bootenv/boot_env.h"

#include <cstdint>

// Inside of the boot environment store: the age scheme of the copies' flag
// bytes and the layout of one copy.

inline constexpr std::uint8_t env_flag_active = 1;
inline constexpr std::uint8_t env_flag_obsolete = 0;

// Layout of one copy: crc word, flag byte, data area.
inline constexpr std::uint32_t env_flag_offset = 4;
inline constexpr std::uint32_t env_data_offset = 5;

// What a load looks at in one copy to choose between them.
struct EnvCopyState {
    bool crc_good = false;
    std::uint8_t flag = 0;
};

// The copy a load makes current: the only one with a good CRC, or the newer
// by the flag scheme when both are good; copy 0 when neither is.
int env_choose_copy(EnvCopyState copy0, EnvCopyState copy1, FlagScheme scheme);
// The copy's crc word matches its data area.
bool env_crc_good(const BootEnv& env, const std::uint8_t* copy);

// Fills the device table and checks that both nodes exist; 0 or -1.
int env_device_setup(BootEnv& env);
// Bytes of the current copy's data area.
std::uint32_t env_data_size(const BootEnv& env);
// The value part of entry when its name is exactly name, else nullptr.
const char* env_match(const char* name, const char* entry);
