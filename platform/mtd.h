#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace platform {

// What MEMGETINFO tells of a device.
struct MtdGeometry {
    std::uint8_t type = 0; // MTD type code: 3 NOR, 4 NAND
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint32_t erasesize = 0;
    std::uint32_t writesize = 0;
    std::uint32_t oobsize = 0;
};

// What ECCGETSTATS tells: the device's ECC counters since it was
// attached, which only grow.
struct MtdEccStats {
    std::uint32_t corrected = 0; // bit-flips the ECC corrected
    std::uint32_t failed = 0;    // reads the ECC could not correct
    std::uint32_t badblocks = 0;
    std::uint32_t bbtblocks = 0;
};

inline constexpr std::uint8_t mtd_type_nor = 3;
inline constexpr std::uint8_t mtd_type_nand = 4;

// An open MTD character device, named as the unit names it ("/dev/mtd5").
// Every call returns what the kernel call would (-1 with errno on failure)
// and leaves errno as the kernel would leave it.
class MtdDevice {
public:
    // flags as for open(2): O_RDONLY or O_RDWR. Check valid() afterwards;
    // errno tells why an open failed.
    static MtdDevice open(const char* node, int flags);

    MtdDevice();
    MtdDevice(MtdDevice&&) noexcept;
    MtdDevice& operator=(MtdDevice&&) noexcept;
    ~MtdDevice();

    bool valid() const;

    // Closes now and reports close()'s result (0 or -1 with errno).
    int close();

    int get_info(MtdGeometry& out);          // MEMGETINFO
    int get_bad_block(std::int64_t offset);  // MEMGETBADBLOCK: <0 error, 0 good, >0 bad
    int mark_bad_block(std::int64_t offset); // MEMSETBADBLOCK: 0, or -1 with errno
    int unlock(std::uint32_t start, std::uint32_t length); // MEMUNLOCK
    int erase(std::uint32_t start, std::uint32_t length);  // MEMERASE
    int lock(std::uint32_t start, std::uint32_t length);   // MEMLOCK
    int get_ecc_stats(MtdEccStats& out);                   // ECCGETSTATS
    // The smallest unit a write may program, as the kernel reports it
    // (its sub-page size, the page on flash without sub-pages); 0 when it
    // cannot be told.
    std::uint32_t subpage_size();

    ssize_t pread(void* buf, std::size_t count, off_t offset);
    ssize_t pwrite(const void* buf, std::size_t count, off_t offset);
    // Programs whole pages from offset, all inside one good erase block, in
    // one request: the kernel writes them page by page in order and stops
    // at the first that fails. count on success, else -1 with errno.
    ssize_t write_pages(const void* buf, std::size_t count, off_t offset);
    off_t seek(off_t offset);                 // lseek(SEEK_SET)
    ssize_t write(const void* buf, std::size_t count);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
