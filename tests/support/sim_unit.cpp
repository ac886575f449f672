#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <dirent.h>
#include <fcntl.h>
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
    pool_ = root_ + ".pool";
    if (::mkdir(pool_.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + pool_);
    setenv("SIM_ROOT", root_.c_str(), 1);
    reset();
}

namespace {

// The folders of a fresh unit; reset keeps them (and their parents) and
// empties them, which costs far less than removing and making them again.
constexpr std::array<std::string_view, 9> skeleton = {"/dev", "/proc", "/proc/sys/vm", "/tmp", "/mnt/nand",
                                                       "/dev/shm", "/var/log", "/etc", "/run"};

bool kept_folder(std::string_view unit_path)
{
    return std::any_of(skeleton.begin(), skeleton.end(), [&](std::string_view d) {
        return d.starts_with(unit_path) && (d.size() == unit_path.size() || d[unit_path.size()] == '/');
    });
}

bool device_data(std::string_view unit_path)
{
    constexpr std::string_view prefix = "/dev/mtd";
    return unit_path.size() > prefix.size() && unit_path.starts_with(prefix) &&
           std::all_of(unit_path.begin() + prefix.size(), unit_path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Removes what lies below `dir` (the unit folder `unit_path`), keeping the
// skeleton and moving device data files into the pool for reuse.
void SimUnit::empty_folder(int dir, const std::string& unit_path) const
{
    DIR* d = ::fdopendir(dir);
    if (!d) {
        ::close(dir);
        throw std::runtime_error("cannot read " + path(unit_path));
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        const bool is_dir = e->d_type == DT_DIR ||
                            (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode));
        entries.emplace_back(name, is_dir);
    }
    for (const auto& [name, is_dir] : entries) {
        const std::string child = unit_path + "/" + name;
        if (is_dir) {
            const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub < 0)
                throw std::runtime_error("cannot open " + path(child));
            empty_folder(sub, child);
            if (!kept_folder(child) && ::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0)
                throw std::runtime_error("cannot remove " + path(child));
        } else if (device_data(child)) {
            const std::string pooled = pool_ + "/" + std::to_string(pooled_++);
            if (::renameat(::dirfd(d), name.c_str(), AT_FDCWD, pooled.c_str()) != 0)
                throw std::runtime_error("cannot move " + path(child));
        } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) {
            throw std::runtime_error("cannot remove " + path(child));
        }
    }
    ::closedir(d);
}

void SimUnit::reset() const
{
    const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        throw std::runtime_error("cannot open " + root_);
    empty_folder(dir, "");
    for (std::string_view d : skeleton)
        make_dir(d);
    write_file("/proc/sys/vm/drop_caches", "");
}

SimUnit::~SimUnit()
{
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(pool_, ec);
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

void fill_with_ones(int fd, std::uint32_t size)
{
    static const std::string ones(0x10000, '\xFF');
    for (std::uint32_t done = 0; done < size;) {
        const std::size_t n = std::min<std::size_t>(ones.size(), size - done);
        if (::pwrite(fd, ones.data(), n, done) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot erase a device file");
        done += static_cast<std::uint32_t>(n);
    }
}

} // namespace

// An erased device file of `size` bytes. A pooled file of that size (one a
// reset took away) is reused and overwritten with ones: the fuzz targets
// make devices for every input, and writing over pages already there costs
// less than freeing them and taking new ones.
void SimUnit::write_erased(std::string_view unit_path, std::uint32_t size) const
{
    const std::string dest = path(unit_path);
    fs::create_directories(fs::path(dest).parent_path());
    for (const auto& entry : fs::directory_iterator(pool_)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_size == size) {
            (void)::rename(entry.path().c_str(), dest.c_str()); // a fresh file otherwise
            break;
        }
    }
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + dest);
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && (st.st_size == size || ::ftruncate(fd, size) == 0);
    if (sized)
        fill_with_ones(fd, size);
    ::close(fd);
    if (!sized)
        throw std::runtime_error("cannot size " + dest);
}

void SimUnit::add_nand(int n, std::uint32_t size, std::uint32_t erasesize, std::uint32_t writesize,
                       std::uint32_t oobsize, std::string_view extra) const
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    write_erased(dev, size);
    write_file(dev + ".geometry", "type=nand\nwritesize=" + std::to_string(writesize) +
                                      "\noobsize=" + std::to_string(oobsize) +
                                      "\nerasesize=" + std::to_string(erasesize) + "\n" + std::string(extra));
}

void SimUnit::add_nor(int n, std::uint32_t size, std::uint32_t erasesize) const
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    write_erased(dev, size);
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
