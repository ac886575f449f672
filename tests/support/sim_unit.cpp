#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

SimUnit::SimUnit(const char* parent)
{
    std::string tmpl = std::string(parent) + "/simunit.XXXXXX";
    const char* dir = mkdtemp(tmpl.data());
    if (!dir)
        throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    setenv("SIM_ROOT", root_.c_str(), 1);
    reset();
}

void SimUnit::reset() const
{
    for (const auto& entry : fs::directory_iterator(root_))
        fs::remove_all(entry.path());
    for (const char* d : {"/dev", "/proc", "/proc/sys/vm", "/tmp", "/mnt/nand", "/dev/shm", "/var/log", "/etc", "/run"})
        make_dir(d);
    write_file("/proc/sys/vm/drop_caches", "");
}

SimUnit::~SimUnit()
{
    std::error_code ec;
    fs::remove_all(root_, ec);
    unsetenv("SIM_ROOT");
}

std::string SimUnit::path(std::string_view unit_path) const
{
    return root_ + std::string(unit_path);
}

void SimUnit::write_file(std::string_view unit_path, std::string_view content) const
{
    fs::create_directories(fs::path(path(unit_path)).parent_path());
    std::ofstream f(path(unit_path), std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path(unit_path));
}

void SimUnit::write_bytes(std::string_view unit_path, const std::vector<std::uint8_t>& bytes) const
{
    write_file(unit_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// The whole file in one read (partitions are read many times per test).
template <typename Buffer>
Buffer read_whole(const std::string& path)
{
    Buffer data;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return data;
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) {
        data.resize(static_cast<std::size_t>(st.st_size));
        data.resize(std::fread(data.data(), 1, data.size(), f));
    }
    std::fclose(f);
    return data;
}

} // namespace

std::string SimUnit::read_file(std::string_view unit_path) const
{
    return read_whole<std::string>(path(unit_path));
}

std::vector<std::uint8_t> SimUnit::read_bytes(std::string_view unit_path) const
{
    return read_whole<std::vector<std::uint8_t>>(path(unit_path));
}

bool SimUnit::exists(std::string_view unit_path) const
{
    return fs::exists(path(unit_path));
}

void SimUnit::remove(std::string_view unit_path) const
{
    std::error_code ec;
    fs::remove(path(unit_path), ec);
}

void SimUnit::make_dir(std::string_view unit_path) const
{
    fs::create_directories(path(unit_path));
}

namespace {

// An erased device file of `size` bytes, written a block of ones at a time
// (the fuzz targets make devices for every input).
void write_erased(const std::string& path, std::uint32_t size)
{
    static const std::string ones(0x10000, '\xFF');
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (std::uint32_t done = 0; done < size; done += static_cast<std::uint32_t>(ones.size()))
        f.write(ones.data(), static_cast<std::streamsize>(std::min<std::size_t>(ones.size(), size - done)));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

void SimUnit::add_nand(int n, std::uint32_t size, std::uint32_t erasesize, std::uint32_t writesize,
                       std::uint32_t oobsize, std::string_view extra) const
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    write_erased(path(dev), size);
    write_file(dev + ".geometry", "type=nand\nwritesize=" + std::to_string(writesize) +
                                      "\noobsize=" + std::to_string(oobsize) +
                                      "\nerasesize=" + std::to_string(erasesize) + "\n" + std::string(extra));
}

void SimUnit::add_nor(int n, std::uint32_t size, std::uint32_t erasesize) const
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    write_erased(path(dev), size);
    write_file(dev + ".geometry", "type=nor\nwritesize=1\noobsize=0\nerasesize=" + std::to_string(erasesize) + "\n");
}

std::vector<std::string> flash_operations(const SimUnit& unit)
{
    std::vector<std::string> ops;
    std::istringstream trace(unit.read_file("/flash.log"));
    for (std::string line; std::getline(trace, line);)
        ops.push_back(line);
    return ops;
}

std::pair<int, int> operations_on(const std::vector<std::string>& ops, std::string_view node)
{
    const std::string tag = " " + std::string(node) + " ";
    std::pair<int, int> range{0, 0};
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].find(tag) == std::string::npos)
            continue;
        range.second = static_cast<int>(i) + 1;
        if (range.first == 0)
            range.first = range.second;
    }
    return range;
}
