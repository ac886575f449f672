#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// A window of device registers mapped from "/dev/mem". Opening and mapping
// are separate steps so that the caller can report which one failed; the
// destructor unmaps and closes whatever is held.
class RegisterWindow {
public:
    RegisterWindow();
    RegisterWindow(const RegisterWindow&) = delete;
    RegisterWindow& operator=(const RegisterWindow&) = delete;
    ~RegisterWindow();

    // Opens "/dev/mem" read-write with synchronous writes; false with errno.
    bool open();
    // Maps length bytes from physical address phys, shared, readable and
    // writable; false when the mapping fails.
    bool map(std::uint32_t phys, std::size_t length);
    // Aligned 32-bit accesses at a byte offset inside the mapping.
    std::uint32_t read32(std::size_t offset) const;
    void write32(std::size_t offset, std::uint32_t value);
    // Unmaps, closes, and returns to the unopened state.
    void release();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
