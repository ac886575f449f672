#include "update/bootenv/boot_env.h"

// Placeholder until the boot environment lands; nothing here succeeds.
int env_load() { return -1; }
const char* env_get(const char*) { return nullptr; }
int env_set(const char*, const char*) { return -1; }
int env_set_all(std::span<const EnvAssignment>) { return -1; }
int hs_printenv() { return -1; }
int env_free() { return 0; }
