#include "tests/support/sim_unit.h"

#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

SimUnit::SimUnit(const char* parent)
{
    // mkdtemp replaces the X's in place, so the template must be a writable string, which then
    // holds the final name.
    std::string tmpl = std::string(parent) + "/simunit.XXXXXX";
    const char* dir = mkdtemp(tmpl.data());
    if (!dir)
        throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    // The pool lies outside the root, so emptying the unit cannot reach it, yet has the same
    // parent, so files can be renamed between the two.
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

// True for a skeleton folder and for each parent of one: "/proc/sys" is kept because
// "/proc/sys/vm" continues with '/' after it, while "/de" is not, because "/dev" continues with
// 'v'.
bool kept_folder(std::string_view unit_path)
{
    return std::any_of(skeleton.begin(), skeleton.end(), [&](std::string_view d) {
        return d.starts_with(unit_path) && (d.size() == unit_path.size() || d[unit_path.size()] == '/');
    });
}

// A device's data file ("/dev/mtd3"), not its geometry.
bool device_data(std::string_view unit_path)
{
    // "/dev/mtd3" passes and "/dev/mtd3.geometry" fails at the dot. The size check is needed for a
    // bare "/dev/mtd", since all_of is true for an empty range.
    constexpr std::string_view prefix = "/dev/mtd";
    return unit_path.size() > prefix.size() && unit_path.starts_with(prefix) &&
           std::all_of(unit_path.begin() + prefix.size(), unit_path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view drop_caches = "/proc/sys/vm/drop_caches";

// The entries of a directory as the kernel lists them, read straight into a
// buffer on the stack: the C library's directory streams allocate one of
// their own each time, which the fuzz targets pay for every input.
struct linux_dirent64 {
    // The fields must keep the kernel's record layout, because the listing buffer is read through
    // this type in place.
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

} // namespace

// Removes what lies below `dir` (the unit folder `unit_path`), keeping the
// skeleton and the drop_caches file, and moving device data files into the
// pool for reuse. Entries are removed a listing chunk at a time, as rm does.
void SimUnit::empty_folder(const UniqueFd& dir, const std::string& unit_path) const
{
    // Aligned for the record type, as the entries are used where the kernel put them. Each level
    // of recursion has its own buffer.
    alignas(linux_dirent64) char listing[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir.get(), listing, sizeof listing);
        if (got < 0)
            throw std::runtime_error("cannot read " + path(unit_path));
        if (got == 0)
            return;
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const linux_dirent64*>(listing + at);
            // Records vary in length with the name, so the step comes from the record itself. It
            // is taken here so that the continue below cannot skip it.
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = unit_path + "/" + std::string(name);
            struct stat st {};
            // A filesystem may report DT_UNKNOWN, and then fstatat decides. Links are not
            // followed, so a link to a directory is unlinked as a link and its target is left
            // alone.
            const bool is_dir = e->d_type == DT_DIR ||
                                (e->d_type == DT_UNKNOWN && ::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISDIR(st.st_mode));
            if (is_dir) {
                const UniqueFd sub(::openat(dir.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!sub.valid())
                    throw std::runtime_error("cannot open " + path(child));
                // The contents go first, since a directory can only be removed when empty. A kept
                // folder is emptied too, but stays.
                empty_folder(sub, child);
                if (!kept_folder(child) && ::unlinkat(dir.get(), e->d_name, AT_REMOVEDIR) != 0)
                    throw std::runtime_error("cannot remove " + path(child));
            } else if (device_data(child)) {
                // Pooled under the bare name, so "/dev/mtd3" becomes "mtd3". The rename replaces
                // an older pooled file of that name, so the pool holds at most one per device.
                const std::string pooled = pool_ + "/" + std::string(name);
                if (::renameat(dir.get(), e->d_name, AT_FDCWD, pooled.c_str()) != 0)
                    throw std::runtime_error("cannot move " + path(child));
            } else if (child == drop_caches) {
                if (::truncate(path(child).c_str(), 0) != 0)
                    throw std::runtime_error("cannot empty " + path(child));
            } else if (::unlinkat(dir.get(), e->d_name, 0) != 0) {
                throw std::runtime_error("cannot remove " + path(child));
            }
        }
    }
}

void SimUnit::reset() const
{
    const UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        throw std::runtime_error("cannot open " + root_);
    empty_folder(dir, "");
    for (std::string_view d : skeleton) {
        // On later resets the folders are still there and mkdir reports EEXIST. On the first,
        // "/proc/sys/vm" fails because "/proc/sys" is missing, and make_dir creates the whole
        // chain.
        if (::mkdir(path(d).c_str(), 0755) != 0 && errno != EEXIST)
            make_dir(d); // its parents are missing: the first reset
    }
    if (!exists(drop_caches))
        write_file(drop_caches, "");
}

SimUnit::~SimUnit()
{
    // The overloads taking an error code keep a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(pool_, ec);
    unsetenv("SIM_ROOT");
}

std::string SimUnit::path(std::string_view unit_path) const
{
    // Plain concatenation, so unit_path must start with '/'; without it the result would name
    // something beside the root.
    return root_ + std::string(unit_path);
}

void SimUnit::write_file(std::string_view unit_path, std::string_view content) const
{
    const std::string file = path(unit_path);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Parents are made only after an open has failed for lack of them, so the usual write costs no
    // extra directory calls.
    if (!fd.valid() && errno == ENOENT) {
        fs::create_directories(fs::path(file).parent_path());
        fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
    // ends it early, and the length check below turns that into an exception.
    while (fd.valid() && done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (!fd.valid() || done != content.size())
        throw std::runtime_error("cannot write " + file);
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
    // A missing file and an empty one both give an empty buffer; a caller that must tell them
    // apart asks exists first, as result_log does.
    Buffer data;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return data;
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) {
        data.resize(static_cast<std::size_t>(st.st_size));
        // The second resize cuts the buffer to what was really read, should the read come up
        // short.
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

std::string SimUnit::read_file_or_empty(std::string_view unit_path) const
{
    return exists(unit_path) ? read_file(unit_path) : "";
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
    // The error is dropped, so removing a path that is not there is fine. A folder with contents
    // stays, as the removal is not recursive.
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
    // Written in pieces of 64 KiB, the last one taking the remainder: a size of 0x18000 gives one
    // of 0x10000 and one of 0x8000.
    static const std::string ones(0x10000, '\xFF');
    for (std::uint32_t done = 0; done < size;) {
        const std::size_t n = std::min<std::size_t>(ones.size(), size - done);
        if (::pwrite(fd, ones.data(), n, done) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot erase a device file");
        done += static_cast<std::uint32_t>(n);
    }
}

} // namespace

// An erased device file of `size` bytes. The file a reset took from this
// place is reused and overwritten with ones: the fuzz targets make devices
// for every input, and writing over pages already there costs less than
// freeing them and taking new ones.
void SimUnit::write_erased(std::string_view unit_path, std::uint32_t size) const
{
    const std::string dest = path(unit_path);
    const std::string pooled = pool_ + "/" + std::string(fs::path(unit_path).filename());
    (void)::rename(pooled.c_str(), dest.c_str()); // a fresh file when there is none
    // Opened without O_TRUNC, which would free the pages that the pool is there to save. The size
    // is adjusted only if it differs, and the fill then overwrites all old contents.
    UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid() && errno == ENOENT) {
        fs::create_directories(fs::path(dest).parent_path());
        fd.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || (st.st_size != size && ::ftruncate(fd.get(), size) != 0))
        throw std::runtime_error("cannot make " + dest);
    fill_with_ones(fd.get(), size);
}

void SimUnit::add_nand(int n, std::uint32_t size, std::uint32_t erasesize, std::uint32_t writesize,
                       std::uint32_t oobsize, std::string_view extra) const
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    write_erased(dev, size);
    // extra comes last, after a complete line, so it can add whole lines of its own.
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
    // The spaces on both sides keep "/dev/mtd1" from matching "/dev/mtd10".
    const std::string tag = " " + std::string(node) + " ";
    std::pair<int, int> range{0, 0};
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].find(tag) == std::string::npos)
            continue;
        // Numbers start at 1, which leaves 0 free to mean none: matches at indexes 2 and 5 give
        // {3, 6}.
        range.second = static_cast<int>(i) + 1;
        if (range.first == 0)
            range.first = range.second;
    }
    return range;
}

std::pair<std::string, std::string> result_log(const SimUnit& unit)
{
    if (!unit.exists("/mnt/nand/upfw.log"))
        return {"(none)", ""};
    const std::string log = unit.read_file("/mnt/nand/upfw.log");
    if (log.size() != 512)
        return {"(size " + std::to_string(log.size()) + ")", ""};
    // Each block is read up to its first zero, the second from offset 256. The first needs a zero
    // within its 256 bytes, or its text would run on into the second.
    return {std::string(log.c_str()), std::string(log.c_str() + 256)};
}
