// A load and a save of the boot environment allocate no buffer: the ones
// they use live in the object. This program counts the allocations made
// through operator new, so it is a program of its own.

#include "tests/support/env_image.h"
#include "tests/support/own_env.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// What operator new was asked for while counting.
std::atomic<bool> counting{false};
std::atomic<unsigned long> allocations{0};
std::atomic<std::size_t> largest{0};

void* counted(std::size_t size) noexcept
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_or_abort(std::size_t size)
{
    void* block = counted(size);
    if (!block)
        std::abort();
    return block;
}

} // namespace

void* operator new(std::size_t size) { return counted_or_abort(size); }
void* operator new[](std::size_t size) { return counted_or_abort(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

struct Allocations {
    unsigned long count;
    std::size_t largest;
};

template <class F>
Allocations allocations_of(F f)
{
    allocations = 0;
    largest = 0;
    counting = true;
    f();
    counting = false;
    return {allocations.load(), largest.load()};
}

// The device handles of the platform (one small block per device opened, a
// load or a save opens both) are all that may be allocated: no buffer.
void expect_no_buffer(const Allocations& a, const char* what)
{
    EXPECT_LE(a.count, 2u) << what;
    EXPECT_LT(a.largest, 1024u) << what;
}

// By flash type: NOR saves read both copies back once more.
class EnvAllocations : public testing::TestWithParam<const char*>, protected OwnEnv {
protected:
    SimUnit unit;
};

TEST_P(EnvAllocations, LoadAndSaveAllocateNoBuffer)
{
    add_env_devices(unit, GetParam());
    put_env_copy(unit, 1, make_env_copy({"a=1", "b=2"}, 1));
    put_env_copy(unit, 2, make_env_copy({"a=1", "b=2"}, 0));
    expect_no_buffer(allocations_of([&] { ASSERT_EQ(env_load(env), 0); }), "load");
    expect_no_buffer(allocations_of([&] { ASSERT_EQ(env_set(env, "a", "changed"), 0); }), "save");
    const EnvAssignment several[] = {{"b", nullptr}, {"c", "3"}, {"a", "again"}};
    expect_no_buffer(allocations_of([&] { ASSERT_EQ(env_set_all(env, several), 0); }), "save of several");
    // The saves reached flash.
    ASSERT_EQ(env_load(env), 0);
    EXPECT_STREQ(env_get(env, "a"), "again");
    EXPECT_EQ(env_get(env, "b"), nullptr);
    EXPECT_STREQ(env_get(env, "c"), "3");
}

INSTANTIATE_TEST_SUITE_P(Flash, EnvAllocations, testing::Values("nand", "nor"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
