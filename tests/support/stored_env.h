#pragma once

#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <string>

// A variable as the boot loader would find it: the environment loaded anew
// from the simulated flash. For in-process tests, which link the update code.
inline std::string stored_env(const char* name)
{
    env_free();
    EXPECT_EQ(env_load(), 0);
    const char* v = env_get(name);
    return v ? v : "(none)";
}
