/*
 * Reaches hardware registers by mapping physical memory from /dev/mem into the process. A caller
 * opens the window, maps a range and then reads or writes 32-bit words in it. The descriptor and
 * the mapping share one state object, which is released on destruction and before each new open.
 */
#include "platform/mdio.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

struct RegisterWindow::Impl {
    int fd = -1;
    volatile std::uint32_t* base = nullptr;
    std::size_t length = 0;
};

// Without its state (no memory for it) the window never opens.
RegisterWindow::RegisterWindow() : impl_(new (std::nothrow) Impl) {}

RegisterWindow::~RegisterWindow()
{
    release();
}

bool RegisterWindow::open()
{
    if (!impl_) {
        errno = ENOMEM;
        return false;
    }
    release();
    impl_->fd = ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    return impl_->fd >= 0;
}

bool RegisterWindow::map(std::uint32_t phys, std::size_t length)
{
    if (!impl_) {
        errno = EBADF;
        return false;
    }
    // mmap needs phys to be a multiple of the page size; before a successful open the descriptor
    // is -1 and the call fails.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, impl_->fd, static_cast<off_t>(phys));
    if (p == MAP_FAILED)
        return false;
    impl_->base = static_cast<volatile std::uint32_t*>(p);
    impl_->length = length;
    return true;
}

std::uint32_t RegisterWindow::read32(std::size_t offset) const
{
    // The offset is in bytes: 0x10 reads word 4. A successful map must come first.
    return impl_->base[offset / 4];
}

void RegisterWindow::write32(std::size_t offset, std::uint32_t value)
{
    impl_->base[offset / 4] = value;
}

void RegisterWindow::release()
{
    if (!impl_)
        return;
    if (impl_->base)
        ::munmap(const_cast<std::uint32_t*>(impl_->base), impl_->length);
    if (impl_->fd >= 0)
        ::close(impl_->fd);
    *impl_ = Impl{};
}

} // namespace platform
