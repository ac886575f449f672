#include "platform/mtd.h"

#include "common/text.h"
#include "platform/sim/sim_root.h"
#include "platform/unit_path.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The simulated unit's flash: /dev/mtdN is the data file $SIM_ROOT/dev/mtdN
// with its geometry in $SIM_ROOT/dev/mtdN.geometry. Erase sets 0xFF, a write
// programs bits (new = old AND data), NAND writes must be page-aligned.
// read_fail (page indices) makes reads fail with EIO, a fault some flash
// drivers report although nandsim hides it behind its ECC; flip (page
// indices) makes reads return the page's first byte with its lowest bit
// inverted, data that went bad without the driver noticing. corrected and
// uncorrectable (page indices) count one corrected bit-flip or one failed
// correction in the device's ECC counters at every read of such a page,
// the data read as stored; the counters start at ecc_corrected and
// ecc_failed at each open.
// Every erase, write and bad-block mark is traced to $SIM_ROOT/flash.log
// (a mark also adds a bad= line to the geometry); SIM_POWER_CUT=K
// ends the process just before the K-th of them, SIM_FAIL_OP=K fails the K-th
// with EIO without doing it, SIM_FAIL_OP_DONE=K does it and then fails;
// SIM_SIGNAL_AT_OP=K:SIG raises signal SIG (a name such as TERM, USR1 or
// RTMIN+2, or a number) in the process itself just before the K-th; SIM_HOLD_OP=K stops the process (SIGSTOP) just before the
// K-th and does it once the process is continued.
// fail_after=N makes every erase and write of the device fail with EIO once
// flash.log lists N of them before it: a device that gives out mid-run.

namespace platform {

namespace {

using Blocks = std::vector<unsigned long long>;

struct SimGeometry {
    bool present = false;
    MtdGeometry info;
    std::uint32_t subpagesize = 0; // 0: the page
    Blocks bad;        // erase-block indices
    Blocks erase_fail; // erase-block indices whose erase fails
    Blocks write_fail; // page indices whose write fails
    Blocks read_fail;  // page indices whose read fails
    bool fails_after = false;
    unsigned long long fail_after = 0; // erases and writes traced before the device fails
    Blocks flip;       // page indices whose reads come back with one bit flipped
    Blocks corrected;      // page indices whose reads need one bit-flip corrected
    Blocks uncorrectable;  // page indices whose reads fail their ECC
    MtdEccStats ecc;       // the counters at open
};

// Flash is read and written in runs of this many bytes (whole pages), not
// all at once: an erase block can be larger than is worth allocating.
constexpr std::size_t program_run = 0x10000;

constexpr std::array<unsigned char, program_run> erased = [] {
    std::array<unsigned char, program_run> ones{};
    ones.fill(0xFF);
    return ones;
}();

// dst[i] &= src[i], a word at a time: programming runs over whole erase
// blocks for every environment write.
void and_into(unsigned char* dst, const unsigned char* src, std::size_t n)
{
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, sizeof a);
        std::memcpy(&b, src + i, sizeof b);
        a &= b;
        std::memcpy(dst + i, &a, sizeof a);
    }
    for (; i < n; ++i)
        dst[i] &= src[i];
}

bool all_ones(const unsigned char* data, std::size_t n)
{
    for (std::size_t done = 0; done < n; done += erased.size()) {
        if (std::memcmp(data + done, erased.data(), std::min(erased.size(), n - done)) != 0)
            return false;
    }
    return true;
}

bool contains(const Blocks& list, unsigned long long v)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

void parse_list(char* text, Blocks& out)
{
    for (char* item = std::strtok(text, ","); item; item = std::strtok(nullptr, ",")) {
        unsigned long long v;
        if (sim::parse_number(item, v))
            out.push_back(v);
    }
}

SimGeometry load_geometry(const char* node, off_t data_size)
{
    SimGeometry g;
    char path[256];
    std::snprintf(path, sizeof path, "%s.geometry", node);
    char text[8192];
    if (sim::read_unit_file(path, text, sizeof text) < 0)
        return g;
    g.present = true;
    g.info.size = static_cast<std::uint32_t>(data_size);
    char* save = nullptr;
    for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        char* eq = std::strchr(line, '=');
        if (!eq)
            continue;
        *eq = '\0';
        const char* key = line;
        char* value = eq + 1;
        unsigned long long v = 0;
        bool numeric = sim::parse_number(value, v);
        if (std::strcmp(key, "type") == 0) {
            if (std::strncmp(value, "nand", 4) == 0)
                g.info.type = mtd_type_nand;
            else if (std::strncmp(value, "nor", 3) == 0)
                g.info.type = mtd_type_nor;
            else if (numeric)
                g.info.type = static_cast<std::uint8_t>(v);
        } else if (std::strcmp(key, "writesize") == 0 && numeric) {
            g.info.writesize = static_cast<std::uint32_t>(v);
        } else if (std::strcmp(key, "oobsize") == 0 && numeric) {
            g.info.oobsize = static_cast<std::uint32_t>(v);
        } else if (std::strcmp(key, "erasesize") == 0 && numeric) {
            g.info.erasesize = static_cast<std::uint32_t>(v);
        } else if (std::strcmp(key, "subpagesize") == 0 && numeric) {
            g.subpagesize = static_cast<std::uint32_t>(v);
        } else if (std::strcmp(key, "bad") == 0) {
            parse_list(value, g.bad);
        } else if (std::strcmp(key, "erase_fail") == 0) {
            parse_list(value, g.erase_fail);
        } else if (std::strcmp(key, "write_fail") == 0) {
            parse_list(value, g.write_fail);
        } else if (std::strcmp(key, "read_fail") == 0) {
            parse_list(value, g.read_fail);
        } else if (std::strcmp(key, "fail_after") == 0 && numeric) {
            g.fails_after = true;
            g.fail_after = v;
        } else if (std::strcmp(key, "flip") == 0) {
            parse_list(value, g.flip);
        } else if (std::strcmp(key, "corrected") == 0) {
            parse_list(value, g.corrected);
        } else if (std::strcmp(key, "uncorrectable") == 0) {
            parse_list(value, g.uncorrectable);
        } else if (std::strcmp(key, "ecc_corrected") == 0 && numeric) {
            g.ecc.corrected = static_cast<std::uint32_t>(v);
        } else if (std::strcmp(key, "ecc_failed") == 0 && numeric) {
            g.ecc.failed = static_cast<std::uint32_t>(v);
        }
    }
    g.info.flags = g.info.type == mtd_type_nor ? 0xC00 : 0x400;
    if (g.info.writesize == 0)
        g.info.writesize = 1;
    return g;
}

bool armed(const char* name, unsigned long long& k)
{
    const char* s = std::getenv(name);
    return s && sim::parse_number(s, k);
}

struct NamedSignal {
    const char* name;
    int signal;
};

// Every signal by its name without SIG; the real-time ones are RTMIN+N and
// RTMAX-N.
constexpr NamedSignal signal_names[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"ILL", SIGILL},     {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT},     {"IOT", SIGIOT},   {"BUS", SIGBUS},     {"FPE", SIGFPE},     {"KILL", SIGKILL},
    {"USR1", SIGUSR1},     {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},   {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},
    {"TERM", SIGTERM},
#ifdef SIGSTKFLT
    {"STKFLT", SIGSTKFLT},
#endif
    {"CHLD", SIGCHLD},     {"CONT", SIGCONT}, {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU},     {"URG", SIGURG},   {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},   {"VTALRM", SIGVTALRM},
    {"PROF", SIGPROF},     {"WINCH", SIGWINCH}, {"IO", SIGIO},     {"POLL", SIGPOLL},
#ifdef SIGPWR
    {"PWR", SIGPWR},
#endif
    {"SYS", SIGSYS},
};

// A signal's number from its name (an optional SIG in front) or its number;
// false for anything else.
bool parse_signal(const char* text, int& signal)
{
    if (std::strncmp(text, "SIG", 3) == 0)
        text += 3;
    for (const NamedSignal& n : signal_names) {
        if (std::strcmp(text, n.name) == 0) {
            signal = n.signal;
            return true;
        }
    }
    unsigned long long number = 0;
    // RTMIN+N counts up from the first real-time signal, RTMAX-N down from the last.
    struct RealTime {
        const char* name;
        int base;
        char sign;
    };
    for (const RealTime& rt : {RealTime{"RTMIN", SIGRTMIN, '+'}, RealTime{"RTMAX", SIGRTMAX, '-'}}) {
        if (std::strncmp(text, rt.name, 5) != 0)
            continue;
        const char* rest = text + 5;
        if (*rest == '\0') {
            signal = rt.base;
            return true;
        }
        if (*rest != rt.sign || !sim::parse_number(rest + 1, number) ||
            number > static_cast<unsigned long long>(SIGRTMAX - SIGRTMIN))
            return false;
        signal = rt.sign == '+' ? rt.base + static_cast<int>(number) : rt.base - static_cast<int>(number);
        return true;
    }
    if (!sim::parse_number(text, number) || number == 0 || number >= NSIG)
        return false;
    signal = static_cast<int>(number);
    return true;
}

// SIM_SIGNAL_AT_OP=K:SIG, SIG a signal's name or number.
bool signal_armed(unsigned long long& k, int& signal)
{
    const char* s = std::getenv("SIM_SIGNAL_AT_OP");
    const char* colon = s ? std::strchr(s, ':') : nullptr;
    if (!colon)
        return false;
    std::array<char, 32> count{};
    if (static_cast<std::size_t>(colon - s) >= count.size())
        return false;
    std::memcpy(count.data(), s, static_cast<std::size_t>(colon - s));
    return sim::parse_number(count.data(), k) && parse_signal(colon + 1, signal);
}

// How an injected fault ends one erase or write.
enum class Fault { none, not_done, done };

// Counts the erases and writes of this process for SIM_POWER_CUT,
// SIM_FAIL_OP, SIM_FAIL_OP_DONE, SIM_SIGNAL_AT_OP and SIM_HOLD_OP.
Fault flash_operation(const char* what, const char* node, unsigned long long offset, unsigned long long length)
{
    // Counted only while one of them is armed, so a test process that arms
    // it late counts from there.
    static unsigned long long count = 0;
    unsigned long long cut = 0, fail = 0, fail_done = 0, signal_at = 0, hold = 0;
    int signal = 0;
    bool any = armed("SIM_POWER_CUT", cut);
    any = armed("SIM_FAIL_OP", fail) || any;
    any = armed("SIM_FAIL_OP_DONE", fail_done) || any;
    any = signal_armed(signal_at, signal) || any;
    any = armed("SIM_HOLD_OP", hold) || any;
    if (any && ++count == cut)
        _exit(137);
    // As from another process: the program's own signal mask and handlers
    // decide what it does.
    if (any && count == signal_at)
        (void)std::raise(signal);
    // Stopped in the middle of its writes until a SIGCONT, as a run that is
    // preempted; the operation is then carried out as usual.
    if (any && count == hold)
        (void)::raise(SIGSTOP);
    char line[160];
    std::snprintf(line, sizeof line, "%s %s 0x%llx 0x%llx", what, node, offset, length);
    sim::append_unit_line("/flash.log", line);
    if (any && count == fail)
        return Fault::not_done;
    if (any && count == fail_done)
        return Fault::done;
    return Fault::none;
}

// Whether the erase or write of `node` just traced is one past the device's
// fail_after count.
bool gave_out(const SimGeometry& g, const char* node)
{
    if (!g.fails_after)
        return false;
    std::FILE* log = std::fopen(unit_path("/flash.log").c_str(), "r");
    if (!log)
        return false;
    unsigned long long traced = 0;
    char line[160];
    char op[16], traced_node[64];
    while (std::fgets(line, sizeof line, log)) {
        if (std::sscanf(line, "%15s %63s", op, traced_node) == 2 && std::strcmp(traced_node, node) == 0)
            ++traced;
    }
    std::fclose(log);
    return traced > g.fail_after;
}

} // namespace

struct MtdDevice::Impl {
    int fd = -1;
    bool writable = false;
    std::array<char, 64> node{};
    SimGeometry geometry;

    bool is_nand() const { return geometry.info.type == mtd_type_nand; }

    bool block_bad(unsigned long long offset) const
    {
        return is_nand() && geometry.info.erasesize && contains(geometry.bad, offset / geometry.info.erasesize);
    }

    ssize_t read_at(void* buf, std::size_t count, off_t offset)
    {
        const auto& g = geometry.info;
        if (geometry.present && g.writesize > 1 && !geometry.read_fail.empty()) {
            unsigned long long first = static_cast<unsigned long long>(offset) / g.writesize;
            unsigned long long last = (static_cast<unsigned long long>(offset) + count + g.writesize - 1) / g.writesize;
            for (unsigned long long page = first; page < last; ++page) {
                if (contains(geometry.read_fail, page)) {
                    errno = EIO;
                    return -1;
                }
            }
        }
        ssize_t n = ::pread(fd, buf, count, offset);
        if (n > 0 && geometry.present && g.writesize > 1) {
            const auto start = static_cast<unsigned long long>(offset);
            const unsigned long long first = start / g.writesize;
            const unsigned long long end = (start + static_cast<unsigned long long>(n) + g.writesize - 1) / g.writesize;
            for (unsigned long long page = first; page < end; ++page) {
                geometry.ecc.corrected += contains(geometry.corrected, page) ? 1 : 0;
                geometry.ecc.failed += contains(geometry.uncorrectable, page) ? 1 : 0;
            }
            for (unsigned long long page : geometry.flip) {
                unsigned long long at = page * g.writesize;
                if (at >= start && at < start + static_cast<unsigned long long>(n))
                    static_cast<unsigned char*>(buf)[at - start] ^= 0x01;
            }
        }
        return n;
    }

    // new = old AND data over `count` bytes at `offset`, in runs of whole
    // pages; 0, or -1 when the file cannot be read or written. A run of ones
    // changes no bit (the erased rest of a block written back) and is skipped.
    int program(const unsigned char* data, std::size_t count, off_t offset)
    {
        // Filled by each read; kept, so that a write allocates nothing (the
        // environment's saves are counted for allocations).
        static thread_local std::array<unsigned char, program_run> old;
        const std::size_t page = is_nand() ? geometry.info.writesize : 1;
        if (page == 0 || page > old.size()) {
            errno = EINVAL;
            return -1;
        }
        const std::size_t size = std::min(count, program_run / page * page);
        for (std::size_t done = 0; done < count; done += size) {
            const std::size_t n = std::min(size, count - done);
            if (all_ones(data + done, n))
                continue;
            const off_t at = offset + static_cast<off_t>(done);
            if (::pread(fd, old.data(), n, at) != static_cast<ssize_t>(n))
                return -1;
            and_into(old.data(), data + done, n);
            if (::pwrite(fd, old.data(), n, at) != static_cast<ssize_t>(n))
                return -1;
        }
        return 0;
    }

    // Traces an erase or a mark and applies the injected faults. 0, or -1
    // with errno when it is not to be carried out.
    int start_change(const char* what, unsigned long long offset, unsigned long long length, Fault& fault)
    {
        fault = flash_operation(what, node.data(), offset, length);
        if (fault == Fault::not_done || gave_out(geometry, node.data())) {
            errno = EIO;
            return -1;
        }
        if (!writable) {
            errno = EPERM;
            return -1;
        }
        return 0;
    }

    ssize_t write_at(const void* buf, std::size_t count, off_t offset)
    {
        if (!geometry.present)
            return ::pwrite(fd, buf, count, offset);
        const Fault fault = flash_operation("write", node.data(), static_cast<unsigned long long>(offset), count);
        if (fault == Fault::not_done || gave_out(geometry, node.data())) {
            errno = EIO;
            return -1;
        }
        const auto& g = geometry.info;
        if (offset < 0 || static_cast<unsigned long long>(offset) >= g.size) {
            errno = offset < 0 ? EINVAL : ENOSPC;
            return -1;
        }
        if (static_cast<unsigned long long>(offset) + count > g.size)
            count = g.size - static_cast<std::size_t>(offset);
        if (is_nand() && (offset % g.writesize != 0 || count % g.writesize != 0)) {
            errno = EINVAL;
            return -1;
        }
        // Programmed a run of whole pages at a time: a page of write_fail
        // fails the write with the pages before it done, as page by page.
        std::size_t good = count;
        if (is_nand() && !geometry.write_fail.empty()) {
            for (std::size_t done = 0; done < count; done += g.writesize) {
                if (contains(geometry.write_fail, (static_cast<unsigned long long>(offset) + done) / g.writesize)) {
                    good = done;
                    break;
                }
            }
        }
        if (program(static_cast<const unsigned char*>(buf), good, offset) != 0)
            return -1;
        if (good < count) {
            errno = EIO;
            return -1;
        }
        if (fault == Fault::done) {
            errno = EIO;
            return -1;
        }
        return static_cast<ssize_t>(count);
    }
};

MtdDevice::MtdDevice() = default;
MtdDevice::MtdDevice(MtdDevice&&) noexcept = default;
MtdDevice& MtdDevice::operator=(MtdDevice&&) noexcept = default;

MtdDevice::~MtdDevice()
{
    if (impl_ && impl_->fd >= 0)
        ::close(impl_->fd);
}

MtdDevice MtdDevice::open(const char* node, int flags)
{
    MtdDevice dev;
    UnitPath path = unit_path(node);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return dev;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return dev;
    }
    dev.impl_.reset(new (std::nothrow) Impl);
    if (!dev.impl_) {
        ::close(fd);
        errno = ENOMEM;
        return dev;
    }
    dev.impl_->fd = fd;
    dev.impl_->writable = (flags & O_ACCMODE) != O_RDONLY;
    copy_text(dev.impl_->node, node);
    dev.impl_->geometry = load_geometry(node, st.st_size);
    return dev;
}

bool MtdDevice::valid() const
{
    return impl_ && impl_->fd >= 0;
}

int MtdDevice::close()
{
    if (!valid()) {
        errno = EBADF;
        return -1;
    }
    int rc = ::close(impl_->fd);
    impl_->fd = -1;
    return rc;
}

int MtdDevice::get_info(MtdGeometry& out)
{
    if (!impl_->geometry.present) {
        errno = ENOTTY;
        return -1;
    }
    out = impl_->geometry.info;
    return 0;
}

std::uint32_t MtdDevice::subpage_size()
{
    const SimGeometry& g = impl_->geometry;
    if (!g.present)
        return 0;
    return g.subpagesize != 0 ? g.subpagesize : g.info.writesize;
}

int MtdDevice::get_bad_block(std::int64_t offset)
{
    const SimGeometry& g = impl_->geometry;
    if (!g.present) {
        errno = ENOTTY;
        return -1;
    }
    if (offset < 0 || static_cast<unsigned long long>(offset) >= g.info.size) {
        errno = EINVAL;
        return -1;
    }
    return impl_->block_bad(static_cast<unsigned long long>(offset)) ? 1 : 0;
}

// Traced as "markbad" and counted as a flash operation (the kernel writes
// the marker into the block's spare area); the unit learns the block as a
// `bad` line of its geometry, so that later processes see it too.
int MtdDevice::mark_bad_block(std::int64_t offset)
{
    SimGeometry& g = impl_->geometry;
    if (!g.present) {
        errno = ENOTTY;
        return -1;
    }
    if (!impl_->is_nand()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const std::uint32_t es = g.info.erasesize;
    if (offset < 0 || es == 0 || static_cast<unsigned long long>(offset) >= g.info.size) {
        errno = EINVAL;
        return -1;
    }
    const unsigned long long block = static_cast<unsigned long long>(offset) / es;
    Fault fault = Fault::none;
    if (impl_->start_change("markbad", block * es, es, fault) != 0)
        return -1;
    if (!contains(g.bad, block)) {
        g.bad.push_back(block);
        char path[256];
        char line[48];
        std::snprintf(path, sizeof path, "%s.geometry", impl_->node.data());
        // After a last line that may lack its end.
        std::snprintf(line, sizeof line, "\nbad=%llu", block);
        sim::append_unit_line(path, line);
    }
    if (fault == Fault::done) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// NAND chips without lock support answer the kernel's internal ENOTSUPP (524),
// which leaks to user space as is.
constexpr int kernel_enotsupp = 524;

int MtdDevice::unlock(std::uint32_t, std::uint32_t)
{
    errno = impl_->geometry.present ? kernel_enotsupp : ENOTTY;
    return -1;
}

int MtdDevice::lock(std::uint32_t, std::uint32_t)
{
    errno = impl_->geometry.present ? kernel_enotsupp : ENOTTY;
    return -1;
}

int MtdDevice::erase(std::uint32_t start, std::uint32_t length)
{
    const SimGeometry& g = impl_->geometry;
    if (!g.present) {
        errno = ENOTTY;
        return -1;
    }
    Fault fault = Fault::none;
    if (impl_->start_change("erase", start, length, fault) != 0)
        return -1;
    const std::uint32_t es = g.info.erasesize;
    if (start >= g.info.size || length > g.info.size - start || es == 0 || start % es != 0 || length % es != 0) {
        errno = EINVAL;
        return -1;
    }
    for (std::uint32_t at = start; at < start + length; at += es) {
        if (impl_->block_bad(at) || contains(g.erase_fail, at / es)) {
            errno = EIO;
            return -1;
        }
        for (std::uint32_t done = 0; done < es;) {
            const std::uint32_t n = std::min<std::uint32_t>(erased.size(), es - done);
            if (::pwrite(impl_->fd, erased.data(), n, at + done) != static_cast<ssize_t>(n))
                return -1;
            done += n;
        }
    }
    if (fault == Fault::done) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int MtdDevice::get_ecc_stats(MtdEccStats& out)
{
    if (!impl_->geometry.present) {
        errno = ENOTTY;
        return -1;
    }
    out = impl_->geometry.ecc;
    out.badblocks = static_cast<std::uint32_t>(impl_->geometry.bad.size());
    return 0;
}

ssize_t MtdDevice::pread(void* buf, std::size_t count, off_t offset)
{
    return impl_->read_at(buf, count, offset);
}

ssize_t MtdDevice::pwrite(const void* buf, std::size_t count, off_t offset)
{
    return impl_->write_at(buf, count, offset);
}

// Page by page, so that every page is traced, can fail and can be cut off
// on its own, as it is when the writer hands the pages over one at a time.
ssize_t MtdDevice::write_pages(const void* buf, std::size_t count, off_t offset)
{
    if (!impl_->geometry.present || !impl_->is_nand())
        return impl_->write_at(buf, count, offset);
    const std::size_t page = impl_->geometry.info.writesize;
    const auto* data = static_cast<const unsigned char*>(buf);
    for (std::size_t done = 0; done < count; done += page) {
        const std::size_t n = std::min(page, count - done);
        const ssize_t got = impl_->write_at(data + done, n, offset + static_cast<off_t>(done));
        if (got != static_cast<ssize_t>(n))
            return got < 0 ? -1 : static_cast<ssize_t>(done) + got;
    }
    return static_cast<ssize_t>(count);
}

off_t MtdDevice::seek(off_t offset)
{
    return ::lseek(impl_->fd, offset, SEEK_SET);
}

ssize_t MtdDevice::write(const void* buf, std::size_t count)
{
    off_t at = ::lseek(impl_->fd, 0, SEEK_CUR);
    if (at < 0)
        return -1;
    ssize_t n = impl_->write_at(buf, count, at);
    if (n > 0)
        ::lseek(impl_->fd, at + n, SEEK_SET);
    return n;
}

} // namespace platform
