/*
 * Gives each fuzz input an empty simulated unit, cuts the input into fields and turns fields into
 * boot environment copies on that unit. The unit and the copy buffer are built once and reused for
 * the whole run, so one input has to be finished before the next begins. Both environment writers
 * fill the shared buffer first and then pass through put_copy, because the CRC can be computed
 * only once the other bytes are final. A broken invariant ends in an abort.
 */
#include "fuzz/fuzz_unit.h"

#include "common/crc32.h"
#include "tests/support/env_image.h"
#include "update/bootenv/boot_env_store.h"
#include "update/image/image_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool quiet_and_fast()
{
    // Printing would cost more than the code under test; the unit's sleeps
    // (MDIO polls) would stall the fuzzer.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    // The last argument replaces a value that the caller's environment already holds.
    setenv("SIM_TIME_SCALE", "1000000000", 1);
    return true;
}

} // namespace

SimUnit& fuzz_unit()
{
    // A static's initializer runs once, so stdout and the time scale are set on the first call,
    // before the unit is constructed.
    [[maybe_unused]] static const bool ready = quiet_and_fast();
    // In memory where possible: the unit is rebuilt for every input.
    static SimUnit unit(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"); // removed when the fuzzer ends normally
    unit.reset();
    return unit;
}

// The spans point into data and copy nothing, so they last only as long as the input. With count
// 3, "a", a marker and "b" give "a", "b" and an empty field.
std::vector<std::span<const std::uint8_t>> fuzz_fields(const std::uint8_t* data, std::size_t size, std::size_t count)
{
    std::vector<std::span<const std::uint8_t>> fields;
    std::span<const std::uint8_t> rest(data, size);
    const auto* marker = reinterpret_cast<const std::uint8_t*>(fuzz_field_marker.data());
    // Stops at count - 1 splits, so further markers stay inside the last field as plain bytes.
    while (fields.size() + 1 < count) {
        auto at = std::search(rest.begin(), rest.end(), marker, marker + fuzz_field_marker.size());
        if (at == rest.end())
            break;
        const auto n = static_cast<std::size_t>(at - rest.begin());
        fields.push_back(rest.first(n));
        rest = rest.subspan(n + fuzz_field_marker.size());
    }
    fields.push_back(rest);
    // Adds empty spans up to count, so a target can index its fields without checking how many
    // were found.
    fields.resize(count);
    return fields;
}

// Nothing is escaped: a field that contains the marker would be split there when read back.
std::string fuzz_join(const std::vector<std::string>& fields)
{
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            joined += fuzz_field_marker;
        joined += fields[i];
    }
    return joined;
}

std::string fuzz_text(std::span<const std::uint8_t> field)
{
    auto zero = std::find(field.begin(), field.end(), 0);
    return std::string(field.begin(), zero);
}

std::uint8_t fuzz_flags(std::span<const std::uint8_t> field)
{
    return field.empty() ? 0 : field[0];
}

namespace {

// One copy's buffer for the whole run: a fresh 256 KiB allocation per input
// costs the sanitizer's allocator a mapping of its own.
std::vector<std::uint8_t>& copy_buffer()
{
    static std::vector<std::uint8_t> copy(env_copy_size);
    return copy;
}

void put_copy(const SimUnit& unit, int mtd, std::vector<std::uint8_t>& copy, bool fix_crc)
{
    if (fix_crc) {
        const std::uint32_t crc = env_copy_crc(copy);
        for (int i = 0; i < 4; ++i)
            copy[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    put_env_copy(unit, mtd, copy);
}

} // namespace

void fuzz_put_env_copy(const SimUnit& unit, int mtd, std::span<const std::uint8_t> start, std::uint8_t fill,
                       bool fix_crc)
{
    // memset and memcpy: the sanitizer checks a byte loop byte by byte.
    std::vector<std::uint8_t>& copy = copy_buffer();
    // The buffer still holds the previous input's copy, so all of it is overwritten.
    std::memset(copy.data(), fill, copy.size());
    // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
    if (!start.empty())
        std::memcpy(copy.data(), start.data(), std::min(start.size(), copy.size()));
    put_copy(unit, mtd, copy, fix_crc);
}

void fuzz_put_env(const SimUnit& unit, int mtd, std::span<const std::uint8_t> data, std::uint8_t flag)
{
    std::vector<std::uint8_t>& copy = copy_buffer();
    std::memset(copy.data(), 0, copy.size());
    copy[env_flag_offset] = flag;
    if (!data.empty())
        std::memcpy(copy.data() + env_data_offset, data.data(), std::min<std::size_t>(data.size(), env_copy_data_size));
    put_copy(unit, mtd, copy, true);
}

void fuzz_fix_crcs(std::vector<std::uint8_t>& image)
{
    if (image.size() < image_header_size)
        return;
    // The CRC is the last word of an entry's slot.
    constexpr std::size_t crc_offset = image_entry_size - 4;
    const ImageHeader header = decode_image_header(std::span<const std::uint8_t, image_header_size>(image.data(), image_header_size));
    for (int i = 0; i < image_kind_count; ++i) {
        const ImageEntry& e = header.entries[i];
        const std::size_t begin = std::min<std::size_t>(e.offset, image.size());
        // Both ends are cut to the image: in one of 10000 bytes, an entry at 9900 of size 500 gets
        // the CRC of its last 100 bytes, and one that starts past the end gets that of no bytes.
        const std::size_t end = std::min<std::size_t>(std::size_t{e.offset} + e.size, image.size());
        const std::uint32_t crc = crc32_update(0, image.data() + begin, end - begin);
        for (int b = 0; b < 4; ++b)
            image[i * image_entry_size + crc_offset + b] = static_cast<std::uint8_t>(crc >> (8 * b));
    }
}

void fuzz_fail(const char* what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    // abort does not promise to flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}
