#pragma once

#include "update/bootenv/boot_env.h"

#include <cstdio>

// update --status: the unit's update state for a fleet agent, as one JSON
// object (format 1) and a newline on out (standard output). Reads only. 0, or,
// when the boot environment could not be loaded, -1 after a message on
// standard error with nothing on standard output.
int print_status(const BootEnv& env, std::FILE* out = stdout);
