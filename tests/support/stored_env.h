#pragma once

#include "tests/support/own_env.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <string>

// A variable as the boot loader would find it: the environment loaded anew
// from the simulated flash into env. For in-process tests, which link the
// update code.
inline std::string stored_env(BootEnv& env, const char* name)
{
    EXPECT_EQ(env_load(env), 0);
    const char* v = env_get(env, name);
    return v ? v : "(none)";
}
