#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

// What an in-process call returned and printed.
struct Captured {
    int result = 0;
    std::string out;
    std::string err;
};

// Runs f() with stdout and stderr captured.
template <typename F>
Captured capture_output(F&& f)
{
    std::fflush(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Captured c;
    c.result = std::forward<F>(f)();
    std::fflush(nullptr);
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}
