/*
 * Turns an open descriptor into the device and inode key that /proc/locks prints, then scans that
 * table for the first FLOCK line carrying the key and reports its pid if that process still
 * exists.
 */
#include "platform/lock_holder.h"

#include "common/unique_file.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform {

long lock_holder(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    // The table names a file by its filesystem's device and its inode.
    std::array<char, 48> file{};
    // Device numbers in hex, inode in decimal: device 254:0 with inode 5678 gives "fe:00:5678".
    // The strcmp below needs this exact spelling.
    std::snprintf(file.data(), file.size(), "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));

    UniqueFile table(std::fopen("/proc/locks", "re"));
    if (!table)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has
    // "->" after the number.
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), table.get())) {
        std::array<char, 16> number{}, kind{}, mode{}, access{};
        std::array<char, 48> where{};
        long pid = 0;
        // A waiter's arrow shifts the fields by one, so %ld meets "WRITE", sscanf returns 4 and
        // the line is skipped.
        if (std::sscanf(line.data(), "%15s %15s %15s %15s %ld %47s", number.data(), kind.data(), mode.data(),
                        access.data(), &pid, where.data()) != 6)
            continue;
        if (std::strcmp(kind.data(), "FLOCK") != 0 || std::strcmp(where.data(), file.data()) != 0)
            continue;
        // Signal 0 only probes; EPERM still means a live holder.
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
            return 0;
        return pid;
    }
    return 0;
}

} // namespace platform
