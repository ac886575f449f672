#pragma once

#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <string>

// A fresh unit per case; the process-wide environment is dropped afterwards.
class BootEnvTest : public testing::Test {
protected:
    void TearDown() override { env_free(); }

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
