/*
 * Wraps an MTD character device: a descriptor owned by a movable object, with the kernel's MTD
 * requests and plain reads and writes on top. Opening gives an object whose validity the caller
 * has to test, because the operations other than close use the descriptor state without checking
 * it. Failures come back as the system call's -1 with errno, except for the sub-page size, where 0
 * means unknown.
 */
#include "platform/mtd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

struct MtdDevice::Impl {
    int fd = -1;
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
    int fd = ::open(node, flags | O_CLOEXEC);
    if (fd < 0)
        return dev;
    dev.impl_.reset(new (std::nothrow) Impl);
    if (!dev.impl_) {
        ::close(fd);
        // Set after the close, which could itself change errno.
        errno = ENOMEM;
        return dev;
    }
    dev.impl_->fd = fd;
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
    // Forgotten even if the close failed, since Linux has released the number by then; the
    // destructor will not close it again, and a second call here gives EBADF.
    impl_->fd = -1;
    return rc;
}

int MtdDevice::get_info(MtdGeometry& out)
{
    mtd_info_user info{};
    if (ioctl(impl_->fd, MEMGETINFO, &info) < 0)
        return -1;
    out.type = info.type;
    out.flags = info.flags;
    out.size = info.size;
    out.erasesize = info.erasesize;
    out.writesize = info.writesize;
    out.oobsize = info.oobsize;
    return 0;
}

int MtdDevice::get_ecc_stats(MtdEccStats& out)
{
    mtd_ecc_stats stats{};
    // The kernel's counts are running totals, so the errors of one read are the difference between
    // a call before it and one after.
    if (ioctl(impl_->fd, ECCGETSTATS, &stats) < 0)
        return -1;
    out.corrected = stats.corrected;
    out.failed = stats.failed;
    out.badblocks = stats.badblocks;
    out.bbtblocks = stats.bbtblocks;
    return 0;
}

int MtdDevice::get_bad_block(std::int64_t offset)
{
    __kernel_loff_t off = offset;
    // The kernel answers 1 for a bad block, 0 for a good one and -1 on failure, so a plain
    // non-zero test would take an error for a bad block.
    return ioctl(impl_->fd, MEMGETBADBLOCK, &off);
}

int MtdDevice::mark_bad_block(std::int64_t offset)
{
    __kernel_loff_t off = offset;
    return ioctl(impl_->fd, MEMSETBADBLOCK, &off);
}

int MtdDevice::unlock(std::uint32_t start, std::uint32_t length)
{
    erase_info_user ei{start, length};
    return ioctl(impl_->fd, MEMUNLOCK, &ei);
}

int MtdDevice::erase(std::uint32_t start, std::uint32_t length)
{
    erase_info_user ei{start, length};
    // The kernel takes only whole erase blocks: with 0x4000-byte blocks, start and length must
    // both be multiples of 0x4000.
    return ioctl(impl_->fd, MEMERASE, &ei);
}

int MtdDevice::lock(std::uint32_t start, std::uint32_t length)
{
    erase_info_user ei{start, length};
    return ioctl(impl_->fd, MEMLOCK, &ei);
}

std::uint32_t MtdDevice::subpage_size()
{
    // MEMGETINFO does not tell it; sysfs does, for the device behind the
    // descriptor whatever its node is called.
    struct stat st {};
    // Only a device node has a meaningful st_rdev, from which the sysfs path is built.
    if (::fstat(impl_->fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/subpagesize", major(st.st_rdev), minor(st.st_rdev));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[16] = {};
    // One byte stays unread, so the zeroed buffer remains terminated for strtoul, which stops at
    // the newline: "512\n" gives 512.
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

ssize_t MtdDevice::pread(void* buf, std::size_t count, off_t offset)
{
    return ::pread(impl_->fd, buf, count, offset);
}

ssize_t MtdDevice::pwrite(const void* buf, std::size_t count, off_t offset)
{
    return ::pwrite(impl_->fd, buf, count, offset);
}

ssize_t MtdDevice::write_pages(const void* buf, std::size_t count, off_t offset)
{
    return ::pwrite(impl_->fd, buf, count, offset);
}

off_t MtdDevice::seek(off_t offset)
{
    // Sets the position that write() continues from; pread and pwrite carry their own offset and
    // leave it unmoved.
    return ::lseek(impl_->fd, offset, SEEK_SET);
}

ssize_t MtdDevice::write(const void* buf, std::size_t count)
{
    return ::write(impl_->fd, buf, count);
}

} // namespace platform
