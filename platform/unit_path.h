#pragma once

#include <array>

namespace platform {

struct UnitPath {
    std::array<char, 1024> text{};
    const char* c_str() const { return text.data(); }
};

// Resolves an absolute path that the programs themselves define (/proc/mtd,
// /mnt/nand/upfw.log, ...) to where it lives on this unit. Paths from the
// command line never go through here. A path that cannot be resolved comes
// back empty, so opening it fails.
UnitPath unit_path(const char* path);

} // namespace platform
