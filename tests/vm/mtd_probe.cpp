// Asks the kernel's MTD and watchdog drivers directly what they answer, so
// the VM scenarios can check the devices themselves and the simulated unit
// can be held to the same answers. Each operation prints one line:
//   <op> ok <value>            or   <op> err <ERRNAME> <errno>
// and the process exits 0 when every operation succeeded, 1 otherwise.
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

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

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

int open_device(const char* node, int flags)
{
    const int fd = ::open(node, flags);
    if (fd < 0) {
        const int e = errno;
        std::fprintf(stderr, "open %s: %s\n", node, std::strerror(e));
        errno = e;
    }
    return fd;
}

bool get_info(int fd, mtd_info_user& info)
{
    return ::ioctl(fd, MEMGETINFO, &info) == 0;
}

int cmd_info(const char* node)
{
    Fd fd(open_device(node, O_RDONLY));
    if (fd.get() < 0)
        return report_error("open");
    mtd_info_user info{};
    if (!get_info(fd.get(), info))
        return report_error("info");
    std::printf("info ok type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=0x%x oobsize=0x%x\n",
                info.type, info.flags, info.size, info.erasesize, info.writesize, info.oobsize);
    return 0;
}

int cmd_isbad(const char* node, long long offset)
{
    Fd fd(open_device(node, O_RDONLY));
    if (fd.get() < 0)
        return report_error("open");
    loff_t where = offset;
    const int r = ::ioctl(fd.get(), MEMGETBADBLOCK, &where);
    return r < 0 ? report_error("isbad") : report("isbad", r);
}

// MEMERASE, MEMUNLOCK or MEMLOCK on one range; flags as for open(2).
int cmd_range(const char* op, unsigned long request, const char* node, int flags,
              std::uint32_t start, std::uint32_t length)
{
    Fd fd(open_device(node, flags));
    if (fd.get() < 0)
        return report_error("open");
    erase_info_user ei{start, length};
    return ::ioctl(fd.get(), request, &ei) < 0 ? report_error(op) : report(op, 0);
}

int cmd_write(const char* node, off_t offset, std::size_t length, unsigned char value)
{
    Fd fd(open_device(node, O_RDWR));
    if (fd.get() < 0)
        return report_error("open");
    std::vector<unsigned char> data(length, value);
    const ssize_t n = ::pwrite(fd.get(), data.data(), length, offset);
    return n < 0 ? report_error("write") : report("write", n);
}

// Reads and prints the CRC of what came back, and whether it was all 0xFF.
int cmd_read(const char* node, off_t offset, std::size_t length)
{
    Fd fd(open_device(node, O_RDONLY));
    if (fd.get() < 0)
        return report_error("open");
    std::vector<unsigned char> data(length);
    const ssize_t n = ::pread(fd.get(), data.data(), length, offset);
    if (n < 0)
        return report_error("read");
    bool erased = true;
    for (ssize_t i = 0; i < n; ++i)
        erased = erased && data[static_cast<std::size_t>(i)] == 0xFF;
    std::printf("read ok %zd crc=0x%08x erased=%d\n", n,
                crc32_update(0, data.data(), static_cast<std::size_t>(n)), erased ? 1 : 0);
    return 0;
}

int cmd_eccstats(const char* node)
{
    Fd fd(open_device(node, O_RDONLY));
    if (fd.get() < 0)
        return report_error("open");
    mtd_ecc_stats st{};
    if (::ioctl(fd.get(), ECCGETSTATS, &st) < 0)
        return report_error("eccstats");
    std::printf("eccstats ok corrected=%u failed=%u badblocks=%u bbtblocks=%u\n",
                st.corrected, st.failed, st.badblocks, st.bbtblocks);
    return 0;
}

// Writes the first `length` bytes held by the good blocks, in order, to
// standard output: what a bad-block-skipping writer should have left there.
int cmd_dump_good(const char* node, std::size_t length)
{
    Fd fd(open_device(node, O_RDONLY));
    if (fd.get() < 0)
        return report_error("open");
    mtd_info_user info{};
    if (!get_info(fd.get(), info))
        return report_error("info");
    std::vector<unsigned char> block(info.erasesize);
    for (std::uint32_t at = 0; at < info.size && length > 0; at += info.erasesize) {
        loff_t where = at;
        const int bad = ::ioctl(fd.get(), MEMGETBADBLOCK, &where);
        if (bad < 0)
            return report_error("isbad");
        if (bad > 0)
            continue;
        if (::pread(fd.get(), block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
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
int cmd_watchdog(const char* node, int timeout)
{
    Fd fd(open_device(node, O_WRONLY));
    if (fd.get() < 0)
        return report_error("open");
    int status = 0;
    watchdog_info wi{};
    if (::ioctl(fd.get(), WDIOC_GETSUPPORT, &wi) < 0)
        status |= report_error("getsupport");
    else
        std::printf("getsupport ok identity=%s options=0x%x\n",
                    reinterpret_cast<const char*>(wi.identity), wi.options);
    int t = timeout;
    status |= ::ioctl(fd.get(), WDIOC_SETTIMEOUT, &t) < 0 ? report_error("settimeout") : report("settimeout", t);
    t = 0;
    status |= ::ioctl(fd.get(), WDIOC_GETTIMEOUT, &t) < 0 ? report_error("gettimeout") : report("gettimeout", t);
    int dummy = 0;
    status |= ::ioctl(fd.get(), WDIOC_KEEPALIVE, &dummy) < 0 ? report_error("keepalive") : report("keepalive", 0);
    status |= ::write(fd.get(), "V", 1) != 1 ? report_error("magicclose") : report("magicclose", 0);
    return status;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: mtd_probe info DEV | isbad DEV OFFSET |\n"
                 "       erase|erase-readonly|unlock|lock DEV START LENGTH |\n"
                 "       write DEV OFFSET LENGTH BYTE | read DEV OFFSET LENGTH | eccstats DEV |\n"
                 "       dump-good DEV LENGTH | watchdog DEV TIMEOUT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string_view op = argv[1];
    const char* node = argv[2];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (op == "info" && argc == 3)
        return cmd_info(node);
    if (op == "isbad" && argc == 4)
        return cmd_isbad(node, static_cast<long long>(number(argv[3])));
    if (argc == 5) {
        const auto start = static_cast<std::uint32_t>(number(argv[3]));
        const auto length = static_cast<std::uint32_t>(number(argv[4]));
        if (op == "erase")
            return cmd_range("erase", MEMERASE, node, O_RDWR, start, length);
        if (op == "erase-readonly")
            return cmd_range("erase", MEMERASE, node, O_RDONLY, start, length);
        if (op == "unlock")
            return cmd_range("unlock", MEMUNLOCK, node, O_RDWR, start, length);
        if (op == "lock")
            return cmd_range("lock", MEMLOCK, node, O_RDWR, start, length);
    }
    if (op == "write" && argc == 6)
        return cmd_write(node, static_cast<off_t>(number(argv[3])), number(argv[4]),
                         static_cast<unsigned char>(number(argv[5])));
    if (op == "read" && argc == 5)
        return cmd_read(node, static_cast<off_t>(number(argv[3])), number(argv[4]));
    if (op == "eccstats" && argc == 3)
        return cmd_eccstats(node);
    if (op == "dump-good" && argc == 4)
        return cmd_dump_good(node, number(argv[3]));
    if (op == "watchdog" && argc == 4)
        return cmd_watchdog(node, static_cast<int>(number(argv[3])));
    return usage();
}
