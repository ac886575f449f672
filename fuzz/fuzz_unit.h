#pragma once

#include "tests/support/sim_unit.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What every fuzz target shares: one simulated unit per process, emptied
// before each input, and the split of an input into fields.

// The process's unit, reset to a fresh one. The first call makes it in a
// temporary directory, points SIM_ROOT at it, sends stdout to /dev/null and
// scales the unit's sleeps down to nothing.
SimUnit& fuzz_unit();

// Fields of an input are separated by this marker; the last field takes the
// rest. Missing fields are empty.
inline constexpr std::string_view fuzz_field_marker = "\n%%\n";
std::vector<std::span<const std::uint8_t>> fuzz_fields(const std::uint8_t* data, std::size_t size, std::size_t count);
// The inverse, for the seed generator.
std::string fuzz_join(const std::vector<std::string>& fields);

// A field as a C string: up to its first zero byte.
std::string fuzz_text(std::span<const std::uint8_t> field);
// The first byte of a field, or 0.
std::uint8_t fuzz_flags(std::span<const std::uint8_t> field);

// Writes the copy on /dev/mtd<mtd> of an environment device made by
// add_env_devices: `start` over a copy filled with `fill`, its CRC made to
// match when asked.
void fuzz_put_env_copy(const SimUnit& unit, int mtd, std::span<const std::uint8_t> start, std::uint8_t fill,
                       bool fix_crc);
// The same for a copy with a good CRC, flag byte `flag` and the data area
// `data` (cut to the area, the rest zero).
void fuzz_put_env(const SimUnit& unit, int mtd, std::span<const std::uint8_t> data, std::uint8_t flag);

// Makes every entry's CRC in an image's header match the bytes it covers
// (as far as the image holds them), so that the fuzzer gets past the
// verification. An image shorter than its header is left as it is.
void fuzz_fix_crcs(std::vector<std::uint8_t>& image);

// Ends the process with a message when an invariant of the code under test
// does not hold; libFuzzer keeps the input as a crash.
[[noreturn]] void fuzz_fail(const char* what);
inline void fuzz_check(bool holds, const char* what)
{
    if (!holds)
        fuzz_fail(what);
}
