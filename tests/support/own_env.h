#pragma once

#include "update/bootenv/boot_env.h"

#include <memory>

// A boot environment of the test's own, fresh for each test, so nothing is
// left behind for the next one. On the heap: it is about 1 MiB.
struct OwnEnv {
    std::unique_ptr<BootEnv> held = std::make_unique<BootEnv>();
    BootEnv& env = *held;

    // A fresh, unloaded environment in place of this one, as a new run
    // starts with.
    void renew_env()
    {
        std::destroy_at(&env);
        std::construct_at(&env);
    }
};
