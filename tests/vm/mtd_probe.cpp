// Asks the kernel's MTD and watchdog drivers directly what they answer, so
// the VM scenarios can check the devices themselves and the simulated unit
// can be held to the same answers. Each request to the driver prints a line
//   <op> ok <value>            or   <op> err <ERRNAME> <errno>
// (dump-good prints data instead); the exit status is 0 when every request
// succeeded, 1 otherwise, 2 for a usage error.
#include "common/crc32.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <mtd/mtd-abi.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

int report_error(const char* op)
{
    const int e = errno;
    const char* name = strerrorname_np(e);
    std::printf("%s err %s %d\n", op, name ? name : "?", e);
    return 1;
}

int report(const char* op, long long value)
{
    std::printf("%s ok %lld\n", op, value);
    return 0;
}

unsigned long long number(const char* text)
{
    return std::strtoull(text, nullptr, 0);
}

bool get_info(int fd, mtd_info_user& info)
{
    return ::ioctl(fd, MEMGETINFO, &info) == 0;
}

int cmd_info(int fd, char**)
{
    mtd_info_user info{};
    if (!get_info(fd, info))
        return report_error("info");
    std::printf("info ok type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=0x%x oobsize=0x%x\n",
                info.type, info.flags, info.size, info.erasesize, info.writesize, info.oobsize);
    return 0;
}

int cmd_isbad(int fd, char** arg)
{
    loff_t where = static_cast<loff_t>(number(arg[0]));
    const int r = ::ioctl(fd, MEMGETBADBLOCK, &where);
    return r < 0 ? report_error("isbad") : report("isbad", r);
}

// MEMERASE, MEMUNLOCK or MEMLOCK on one range.
int range_request(int fd, char** arg, const char* op, unsigned long request)
{
    erase_info_user ei{static_cast<std::uint32_t>(number(arg[0])), static_cast<std::uint32_t>(number(arg[1]))};
    return ::ioctl(fd, request, &ei) < 0 ? report_error(op) : report(op, 0);
}

int cmd_erase(int fd, char** arg) { return range_request(fd, arg, "erase", MEMERASE); }
int cmd_unlock(int fd, char** arg) { return range_request(fd, arg, "unlock", MEMUNLOCK); }
int cmd_lock(int fd, char** arg) { return range_request(fd, arg, "lock", MEMLOCK); }

int cmd_write(int fd, char** arg)
{
    const auto offset = static_cast<off_t>(number(arg[0]));
    const std::size_t length = number(arg[1]);
    const auto value = static_cast<unsigned char>(number(arg[2]));
    std::vector<unsigned char> data(length, value);
    const ssize_t n = ::pwrite(fd, data.data(), length, offset);
    return n < 0 ? report_error("write") : report("write", n);
}

// Writes a file's bytes at the offset in one request.
int cmd_write_file(int fd, char** arg)
{
    const auto offset = static_cast<off_t>(number(arg[0]));
    std::FILE* f = std::fopen(arg[1], "rb");
    if (f == nullptr)
        return report_error("write-file");
    std::vector<unsigned char> data;
    unsigned char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    return n < 0 ? report_error("write-file") : report("write-file", n);
}

// Reads and prints the CRC of what came back, and whether it was all 0xFF.
int cmd_read(int fd, char** arg)
{
    const auto offset = static_cast<off_t>(number(arg[0]));
    const std::size_t length = number(arg[1]);
    std::vector<unsigned char> data(length);
    const ssize_t n = ::pread(fd, data.data(), length, offset);
    if (n < 0)
        return report_error("read");
    bool erased = true;
    for (ssize_t i = 0; i < n; ++i)
        erased = erased && data[static_cast<std::size_t>(i)] == 0xFF;
    std::printf("read ok %zd crc=0x%08x erased=%d\n", n,
                crc32_update(0, data.data(), static_cast<std::size_t>(n)), erased ? 1 : 0);
    return 0;
}

int cmd_eccstats(int fd, char**)
{
    mtd_ecc_stats st{};
    if (::ioctl(fd, ECCGETSTATS, &st) < 0)
        return report_error("eccstats");
    std::printf("eccstats ok corrected=%u failed=%u badblocks=%u bbtblocks=%u\n",
                st.corrected, st.failed, st.badblocks, st.bbtblocks);
    return 0;
}

// Writes the first `length` bytes held by the good blocks, in order, to
// standard output: what a bad-block-skipping writer should have left there.
int cmd_dump_good(int fd, char** arg)
{
    std::size_t length = number(arg[0]);
    mtd_info_user info{};
    if (!get_info(fd, info))
        return report_error("info");
    std::vector<unsigned char> block(info.erasesize);
    for (std::uint32_t at = 0; at < info.size && length > 0; at += info.erasesize) {
        loff_t where = at;
        const int bad = ::ioctl(fd, MEMGETBADBLOCK, &where);
        if (bad < 0)
            return report_error("isbad");
        if (bad > 0)
            continue;
        if (::pread(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
            return report_error("read");
        const std::size_t n = length < block.size() ? length : block.size();
        if (std::fwrite(block.data(), 1, n, stdout) != n)
            return 1;
        length -= n;
    }
    if (length > 0) {
        std::fprintf(stderr, "dump-good: %zu bytes beyond the good blocks\n", length);
        return 1;
    }
    return 0;
}

// Arms the watchdog with `timeout`, reads it back, feeds it once and
// disarms it with the magic close.
int cmd_watchdog(int fd, char** arg)
{
    const int timeout = static_cast<int>(number(arg[0]));
    int status = 0;
    watchdog_info wi{};
    if (::ioctl(fd, WDIOC_GETSUPPORT, &wi) < 0)
        status |= report_error("getsupport");
    else
        std::printf("getsupport ok identity=%s options=0x%x\n",
                    reinterpret_cast<const char*>(wi.identity), wi.options);
    int t = timeout;
    status |= ::ioctl(fd, WDIOC_SETTIMEOUT, &t) < 0 ? report_error("settimeout") : report("settimeout", t);
    t = 0;
    status |= ::ioctl(fd, WDIOC_GETTIMEOUT, &t) < 0 ? report_error("gettimeout") : report("gettimeout", t);
    int dummy = 0;
    status |= ::ioctl(fd, WDIOC_KEEPALIVE, &dummy) < 0 ? report_error("keepalive") : report("keepalive", 0);
    status |= ::write(fd, "V", 1) != 1 ? report_error("magicclose") : report("magicclose", 0);
    return status;
}

struct Command {
    std::string_view name;
    int arguments; // after the device
    int open_flags;
    int (*run)(int fd, char** arguments);
};

constexpr Command commands[] = {
    {"info", 0, O_RDONLY, cmd_info},
    {"isbad", 1, O_RDONLY, cmd_isbad},
    {"erase", 2, O_RDWR, cmd_erase},
    {"erase-readonly", 2, O_RDONLY, cmd_erase},
    {"unlock", 2, O_RDWR, cmd_unlock},
    {"lock", 2, O_RDWR, cmd_lock},
    {"write", 3, O_RDWR, cmd_write},
    {"write-file", 2, O_RDWR, cmd_write_file},
    {"read", 2, O_RDONLY, cmd_read},
    {"eccstats", 0, O_RDONLY, cmd_eccstats},
    {"dump-good", 1, O_RDONLY, cmd_dump_good},
    {"watchdog", 1, O_WRONLY, cmd_watchdog},
};

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const Command& c : commands) {
        if (argc < 3 || argv[1] != c.name || argc != 3 + c.arguments)
            continue;
        const int fd = ::open(argv[2], c.open_flags);
        if (fd < 0)
            return report_error("open");
        const int status = c.run(fd, argv + 3);
        ::close(fd);
        return status;
    }
    std::fprintf(stderr,
                 "usage: mtd_probe info DEV | isbad DEV OFFSET |\n"
                 "       erase|erase-readonly|unlock|lock DEV START LENGTH |\n"
                 "       write DEV OFFSET LENGTH BYTE | write-file DEV OFFSET FILE |\n"
                 "       read DEV OFFSET LENGTH | eccstats DEV |\n"
                 "       dump-good DEV LENGTH | watchdog DEV TIMEOUT\n");
    return 2;
}
