#pragma once

#include "tests/support/env_image.h"
#include "tests/support/own_env.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <string>

// A fresh unit and environment per case.
class BootEnvTest : public testing::Test, protected OwnEnv {
protected:

    // What f printed to standard output and standard error.
    struct Printed {
        std::string out, err;
    };
    template <class F>
    static Printed capture(F f)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        f();
        Printed p;
        p.out = testing::internal::GetCapturedStdout();
        p.err = testing::internal::GetCapturedStderr();
        return p;
    }

    std::string flash_log() const { return unit.read_file("/flash.log"); }

    SimUnit unit;
};
