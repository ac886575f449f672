// Large blocks kept for reuse in the fuzz targets. AddressSanitizer maps
// every block above 128 KiB afresh and unmaps it when it is freed, so each
// of its pages faults in again; the environment code takes about ten such
// blocks (256 KiB copies, 512 KiB erase blocks) per write, and on a virtual
// machine those faults were nearly all of a target's time. A kept block
// stays poisoned until it is handed out again, so a use after free is still
// reported (as a use after poison); overflows still hit the sanitizer's
// redzones, as the block came from its malloc with its exact size.

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t large_block = 128 * 1024;

struct Kept {
    void* block = nullptr;
    std::size_t size = 0;
};

// Constant-initialized: operator new runs before any dynamic initializer.
constinit std::array<Kept, 16> kept{};
constinit std::atomic_flag busy = ATOMIC_FLAG_INIT;

class Lock {
public:
    Lock()
    {
        while (busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Lock() { busy.clear(std::memory_order_release); }
};

void* take(std::size_t size)
{
    if (size >= large_block) {
        Lock lock;
        for (Kept& k : kept) {
            if (k.block && k.size == size) {
                void* block = k.block;
                k.block = nullptr;
                ASAN_UNPOISON_MEMORY_REGION(block, size);
                return block;
            }
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}

void give_back(void* block)
{
    if (!block)
        return;
    const std::size_t size = __sanitizer_get_allocated_size(block);
    if (size >= large_block) {
        Lock lock;
        for (Kept& k : kept) {
            if (!k.block) {
                ASAN_POISON_MEMORY_REGION(block, size);
                k = {block, size};
                return;
            }
        }
    }
    std::free(block);
}

void* take_or_throw(std::size_t size)
{
    void* block = take(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

} // namespace

void* operator new(std::size_t size) { return take_or_throw(size); }
void* operator new[](std::size_t size) { return take_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void operator delete(void* block) noexcept { give_back(block); }
void operator delete[](void* block) noexcept { give_back(block); }
void operator delete(void* block, std::size_t) noexcept { give_back(block); }
void operator delete[](void* block, std::size_t) noexcept { give_back(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { give_back(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { give_back(block); }
