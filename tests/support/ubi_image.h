#pragma once

#include <cstdint>
#include <string>
#include <vector>

// UBI images made as a release's build makes them: a small root filesystem
// tree made into a UBIFS by mkfs.ubifs and wrapped by ubinize (Debian's
// mtd-utils), for the flash of the caller's choosing.

struct UbiFlash {
    std::uint32_t peb = 0x20000; // erase block
    std::uint32_t page = 2048;   // minimal I/O unit
    std::uint32_t subpage = 0;   // 0: the page
    std::uint32_t image_seq = 1; // as ubinize -Q sets it
};

// Why UBI images cannot be made here ("" when they can).
std::string ubi_tools_missing();

class UbiImageMaker {
public:
    // A root tree in a temporary directory: text, a binary, zeros, a large
    // file in a subfolder.
    UbiImageMaker();
    ~UbiImageMaker();
    UbiImageMaker(const UbiImageMaker&) = delete;
    UbiImageMaker& operator=(const UbiImageMaker&) = delete;

    const std::string& root() const { return root_; }
    // The tree as a UBI image for flash; throws std::runtime_error when a
    // tool fails.
    std::vector<std::uint8_t> image(const UbiFlash& flash) const;

private:
    std::string dir_;
    std::string root_;
};
