#pragma once

#include "common/unique_fd.h"

namespace platform {

// A file that another part of the unit, or the caller, left at a path for
// the run to read: the image, trusted keys, the version floor, the result
// log, the sensor and codec files.
struct OutsideFile {
    UniqueFd fd;                // valid: a regular file, open for reading
    const char* kind = nullptr; // what the path names instead of a regular file: "a FIFO", ...
    int error = 0;              // without fd and kind: why it did not open (ENOENT: there is nothing)
};

// Opens path for reading without ever waiting: anything but a regular file
// is refused unopened (kind), since a FIFO would block the run for as long
// as nobody writes to it and opening a device can start it. A symbolic link
// is followed to what it names; a dangling one is a missing file.
OutsideFile open_outside_file(const char* path);

} // namespace platform
