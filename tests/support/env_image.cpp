/*
 * Builds, writes and reads back the two boot-environment copies of a simulated unit, and works out
 * which of them a boot would use. The make functions produce the bytes, put_env_copy() writes them
 * to a device file that has to exist already, and read_env_copy() takes them apart again for
 * selection and lookup. Copies count from 0 and devices from 1, so copy 0 is on /dev/mtd1. Nothing
 * is cached: the device files hold the state.
 */
#include "tests/support/env_image.h"

#include "common/crc32.h"
#include "tests/support/sim_unit.h"

#include <algorithm>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Starts after the four CRC bytes and the flag, so a changed flag leaves the CRC good. The copy
// must be at least env_copy_size bytes long.
std::uint32_t env_copy_crc(const std::vector<std::uint8_t>& copy)
{
    return crc32_update(0, copy.data() + 5, env_copy_data_size);
}

std::vector<std::uint8_t> make_env_copy_raw(const std::vector<std::uint8_t>& data, std::uint8_t flag,
                                            std::optional<std::uint32_t> crc)
{
    if (data.size() > env_copy_data_size)
        throw std::invalid_argument("environment data larger than the data area");
    std::vector<std::uint8_t> copy(env_copy_size, 0);
    std::copy(data.begin(), data.end(), copy.begin() + 5);
    copy[4] = flag;
    std::uint32_t c = crc.value_or(env_copy_crc(copy));
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        copy[i] = static_cast<std::uint8_t>(c >> (8 * i));
    return copy;
}

std::vector<std::uint8_t> make_env_copy(const std::vector<std::string>& entries, std::uint8_t flag,
                                        std::optional<std::uint32_t> crc)
{
    std::vector<std::uint8_t> data;
    for (const auto& e : entries) {
        data.insert(data.end(), e.begin(), e.end());
        data.push_back(0);
    }
    // This extra zero is the empty entry that ends the list: "a=1" and "b=2" take four bytes each
    // with their zeros, nine in all.
    data.push_back(0);
    return make_env_copy_raw(data, flag, crc);
}

void add_env_devices(const SimUnit& unit, const std::string& kind, const std::string& extra1,
                     const std::string& extra2)
{
    for (int n : {1, 2}) {
        const std::string& extra = n == 1 ? extra1 : extra2;
        if (kind == "nor")
            unit.add_nor(n, env_device_size, env_erase_size);
        else
            unit.add_nand(n, env_device_size, env_erase_size, 2048, 64);
        // Other kinds are made as NAND and then have the type in their geometry file renamed;
        // replace() throws if the file has no "type=nand".
        if (kind != "nand" && kind != "nor") {
            std::string geometry = unit.read_file("/dev/mtd" + std::to_string(n) + ".geometry");
            geometry.replace(geometry.find("type=nand"), 9, "type=" + kind);
            unit.write_file("/dev/mtd" + std::to_string(n) + ".geometry", geometry);
        }
        if (!extra.empty()) {
            std::string geometry_path = "/dev/mtd" + std::to_string(n) + ".geometry";
            unit.write_file(geometry_path, unit.read_file(geometry_path) + extra);
        }
    }
}

void put_env_copy(const SimUnit& unit, int mtd, const std::vector<std::uint8_t>& copy)
{
    const std::string dev = unit.path("/dev/mtd" + std::to_string(mtd));
    struct stat st {};
    // Checked first because a pwrite() past the end would make the file longer instead of failing.
    if (::stat(dev.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) < copy.size())
        throw std::invalid_argument(dev + " is smaller than an environment copy");
    const int fd = ::open(dev.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite(fd, copy.data(), copy.size(), 0) == static_cast<ssize_t>(copy.size());
    if (fd >= 0)
        ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + dev);
}

void add_env(const SimUnit& unit, const std::vector<std::string>& entries)
{
    add_env_devices(unit);
    put_env_copy(unit, 1, make_env_copy(entries, 1));
    put_env_copy(unit, 2, make_env_copy(entries, 0));
}

void boot_loader_sets(const SimUnit& unit, const std::string& name, const std::string& value)
{
    for (int mtd : {1, 2}) {
        const EnvCopyView copy = read_env_copy(unit, mtd);
        std::vector<std::string> entries;
        // The '=' is part of the comparison, so setting "boot" leaves "bootargs=..." alone.
        for (const std::string& e : copy.entries)
            if (!e.starts_with(name + "="))
                entries.push_back(e);
        entries.push_back(name + "=" + value);
        // The CRC is worked out anew, so a copy whose CRC was bad has a good one afterwards.
        put_env_copy(unit, mtd, make_env_copy(entries, copy.flag));
    }
}

EnvCopyView read_env_copy(const SimUnit& unit, int mtd)
{
    std::vector<std::uint8_t> bytes = unit.read_bytes("/dev/mtd" + std::to_string(mtd));
    EnvCopyView view;
    if (bytes.size() < env_copy_size)
        return view;
    // Cuts off what follows the copy on the device, so that the CRC and the search for zero bytes
    // stay within the copy.
    bytes.resize(env_copy_size);
    std::uint32_t stored = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    view.crc_ok = stored == env_copy_crc(bytes);
    view.flag = bytes[4];
    std::size_t pos = 5;
    while (pos < bytes.size() && bytes[pos] != 0) {
        // Without a closing zero the entry runs to the end of the copy and pos goes one past it,
        // which ends the loop.
        auto zero = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(), 0);
        view.entries.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos), zero);
        pos = static_cast<std::size_t>(zero - bytes.begin()) + 1;
    }
    return view;
}

int next_env_copy(const SimUnit& unit)
{
    return next_env_copy(read_env_copy(unit, 1), read_env_copy(unit, 2),
                         unit.read_file("/dev/mtd1.geometry").find("type=nor") != std::string::npos);
}

int next_env_copy(const EnvCopyView& c0, const EnvCopyView& c1, bool nor)
{
    if (!c0.crc_ok || !c1.crc_ok)
        return c0.crc_ok ? 0 : c1.crc_ok ? 1 : -1;
    const int f0 = c0.flag, f1 = c1.flag;
    if (nor) {
        if (f0 == 1 && f1 == 0)
            return 0;
        if (f0 == 0 && f1 == 1)
            return 1;
        if (f0 == f1 || f0 == 255)
            return 0;
        return f1 == 255 ? 1 : 0;
    }
    // 255 beside 0 means the counter has wrapped, so 0 is the newer; otherwise the larger flag
    // wins, as 7 over 6, and equal flags give copy 0.
    if (f0 == 255 && f1 == 0)
        return 1;
    if (f1 == 255 && f0 == 0)
        return 0;
    return f1 > f0 ? 1 : 0;
}

std::map<std::string, std::string> next_env_variables(const SimUnit& unit)
{
    std::map<std::string, std::string> env;
    const int copy = next_env_copy(unit);
    if (copy < 0)
        return env;
    // A name defined twice keeps its last value here, while env_entry() gives the first.
    for (const std::string& e : read_env_copy(unit, copy + 1).entries)
        env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return env;
}

std::optional<std::string> env_entry(const EnvCopyView& copy, const std::string& name)
{
    for (const std::string& e : copy.entries) {
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    }
    return std::nullopt;
}
