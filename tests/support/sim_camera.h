#pragma once

#include "common/firmware_version.h"
#include "tests/support/upgrade_image.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class SimUnit;

// A simulated camera as an update finds it: mtd0 uboot, mtd1/mtd2 the boot
// environment, mtd3 ker1, mtd4 ker2, mtd5 fs1, mtd6 fs2 (2048-byte pages,
// 128 KiB blocks), /proc/mtd and /proc/cmdline naming them, and a boot
// environment for the running bank that the acceptance rules let through
// (records of platform 43, a chipinfo that is neither rewritten nor stored).

inline constexpr std::uint32_t camera_block = 0x20000;
inline constexpr std::uint32_t camera_uboot_size = 4 * camera_block;
inline constexpr std::uint32_t camera_ker_size = 8 * camera_block;
inline constexpr std::uint32_t camera_fs_size = 16 * camera_block;
inline constexpr const char* camera_chipinfo = "TKC64H2701SA100E0114N00040099000";

struct CameraSetup {
    int bank = 1;                                              // running bank
    FirmwareVersion installed = make_version(43, 7, 0, 70);    // records of the four bank partitions
    FirmwareVersion boot_loader = make_version(43, 7, 2, 10);  // uboot record; 0: none
    std::string bootargs;                                      // empty: the usual ones for the bank
    std::string bootcmd;                                       // empty: the usual one for the bank
    std::string cmdline;                                       // empty: the kernel's for the bank
    std::vector<std::string> extra_env;                        // further entries; one named like a usual one replaces it, a bare name removes it
    std::string uboot_geometry;                                // appended to mtd0's geometry (bad=...)
    std::string fs2_geometry;                                  // appended to mtd6's geometry (bad=...)
    std::string env_kind = "nand";                             // flash of the environment devices ("nor")
    std::array<std::uint8_t, 2> env_flags = {1, 0};            // flag bytes of copies 0 and 1
    std::array<std::string, 2> env_geometry;                   // appended to mtd1's and mtd2's geometry
    std::uint32_t uboot_size = camera_uboot_size;              // partition sizes (whole blocks)
    std::uint32_t ker_size = camera_ker_size;
    std::uint32_t fs_size = camera_fs_size;
};

// "mem=256M console=ttyAMA0,115200 ubi.mtd=fsN root=ubi0:rootfs rw ..."
std::string camera_bootargs(int bank);
// "nand read 0x82000000 kerN 0x400000; bootm 0x82000000"
std::string camera_bootcmd(int bank);
// The value of `name` in what --show prints of the environment.
std::optional<std::string> shown(std::string_view show_output, std::string_view name);
// The environment entries of a camera (name=value, stored order).
std::vector<std::string> camera_env(const CameraSetup& setup);
// The value of one of them; nullopt when the camera has none of that name.
std::optional<std::string> camera_entry(const CameraSetup& setup, std::string_view name);
// Builds the camera on the unit.
void add_camera(const SimUnit& unit, const CameraSetup& setup = {});
// The camera without its boot environment: the partitions of both banks
// holding data, /proc/mtd and /proc/cmdline. For tests that lay their own
// environment over it.
void add_camera_flash(const SimUnit& unit, const CameraSetup& setup = {});
// What /dev/mtdN of a fresh camera holds (mtd0 and mtd3..mtd6 carry
// distinct old contents, so a partition left alone can be told).
std::vector<std::uint8_t> camera_old_contents(int mtd);
// The same for a partition of `size` bytes (CameraSetup sizes).
std::vector<std::uint8_t> camera_old_contents(int mtd, std::uint32_t size);
// What a partition of `size` bytes holds after `data` was written to it
// from its start, with no bad block: the data, then 0xFF.
std::vector<std::uint8_t> written_partition(const std::vector<std::uint8_t>& data, std::uint32_t size);
// What a fresh camera's uboot of `size` bytes holds after the boot loader
// `data` was written, with no bad block: only the blocks it needs are
// erased, so the data and 0xFF to the end of its last block, then the old
// contents.
std::vector<std::uint8_t> written_boot_loader(const std::vector<std::uint8_t>& data,
                                              std::uint32_t size = camera_uboot_size);

// The release the tests install, versions 43.7.0.80: boot loader builds 2
// (43.7.2.12) and 3 (43.7.3.12), a 36 KiB kernel, a 90 KiB filesystem and
// the tool file.
inline constexpr FirmwareVersion camera_release_version = make_version(43, 7, 0, 80);
UpgradeImageContents camera_release();
// The bytes of one component of an image, fill included.
std::vector<std::uint8_t> image_component(const UpgradeImage& image, ImageKind kind);
