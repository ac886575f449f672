#include "fuzz/fuzz_unit.h"

#include "tests/support/env_image.h"
#include "update/bootenv/boot_env_store.h"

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
    setenv("SIM_TIME_SCALE", "1000000000", 1);
    return true;
}

} // namespace

SimUnit& fuzz_unit()
{
    [[maybe_unused]] static const bool ready = quiet_and_fast();
    // In memory where possible: the unit is rebuilt for every input.
    static SimUnit unit(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"); // removed when the fuzzer ends normally
    unit.reset();
    return unit;
}

std::vector<std::span<const std::uint8_t>> fuzz_fields(const std::uint8_t* data, std::size_t size, std::size_t count)
{
    std::vector<std::span<const std::uint8_t>> fields;
    std::span<const std::uint8_t> rest(data, size);
    const auto* marker = reinterpret_cast<const std::uint8_t*>(fuzz_field_marker.data());
    while (fields.size() + 1 < count) {
        auto at = std::search(rest.begin(), rest.end(), marker, marker + fuzz_field_marker.size());
        if (at == rest.end())
            break;
        const auto n = static_cast<std::size_t>(at - rest.begin());
        fields.push_back(rest.first(n));
        rest = rest.subspan(n + fuzz_field_marker.size());
    }
    fields.push_back(rest);
    fields.resize(count);
    return fields;
}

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

std::vector<std::uint8_t> fuzz_env_data(std::span<const std::uint8_t> field)
{
    return std::vector<std::uint8_t>(field.begin(), field.begin() + std::min<std::size_t>(field.size(), env_copy_data_size));
}

void fuzz_put_env_copy(const SimUnit& unit, int mtd, const std::vector<std::uint8_t>& copy)
{
    std::vector<std::uint8_t> device(env_device_size, 0xFF);
    std::copy_n(copy.begin(), std::min<std::size_t>(copy.size(), device.size()), device.begin());
    unit.write_bytes("/dev/mtd" + std::to_string(mtd), device);
}

int fuzz_env_definitions(const std::string& name)
{
    const std::uint8_t* data = boot_env().image.get() + env_data_offset;
    const std::uint32_t size = env_data_size();
    int count = 0;
    for (std::uint32_t pos = 0; pos < size && data[pos] != 0;) {
        const auto* entry = reinterpret_cast<const char*>(data + pos);
        const std::size_t len = strnlen(entry, size - pos);
        if (len > name.size() && entry[name.size()] == '=' && std::memcmp(entry, name.data(), name.size()) == 0)
            ++count;
        pos += static_cast<std::uint32_t>(len) + 1;
    }
    return count;
}

void fuzz_fail(const char* what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
