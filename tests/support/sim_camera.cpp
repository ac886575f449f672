#include "tests/support/sim_camera.h"

#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

struct Partition {
    int mtd;
    const char* name;
    std::uint32_t size;
};

constexpr std::array<Partition, 7> camera_partitions = {{
    {0, "uboot", camera_uboot_size},
    {1, "env1", env_device_size},
    {2, "env2", env_device_size},
    {3, "ker1", camera_ker_size},
    {4, "ker2", camera_ker_size},
    {5, "fs1", camera_fs_size},
    {6, "fs2", camera_fs_size},
}};

// For "ker1" and 0x2F0000 the entry starts with ker1=name:ker1 and gives the size in decimal,
// size:3080192; the fields are separated by tabs and a blank ends the entry.
std::string record(const char* name, FirmwareVersion version, std::uint32_t size)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s=name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, name, version, size,
                  make_date(2020, 5, 17));
    return text;
}

} // namespace

std::string camera_bootargs(int bank)
{
    return "mem=256M console=ttyAMA0,115200 ubi.mtd=fs" + std::to_string(bank) +
           " root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
}

std::string camera_bootcmd(int bank)
{
    return "nand read 0x82000000 ker" + std::to_string(bank) + " 0x400000; bootm 0x82000000";
}

std::optional<std::string> shown(std::string_view show_output, std::string_view name)
{
    const std::string key = "\n" + std::string(name) + "=";
    std::size_t at = show_output.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    at += key.size();
    return std::string(show_output.substr(at, show_output.find('\n', at) - at));
}

std::vector<std::string> camera_env(const CameraSetup& setup)
{
    std::vector<std::string> env = {
        "bootargs=" + (setup.bootargs.empty() ? camera_bootargs(setup.bank) : setup.bootargs),
        "bootcmd=" + (setup.bootcmd.empty() ? camera_bootcmd(setup.bank) : setup.bootcmd),
        "bootdelay=1",
        "baudrate=115200",
        std::string("chipinfo=") + camera_chipinfo,
    };
    if (setup.boot_loader != 0)
        env.push_back(record("uboot", setup.boot_loader, 0x40000));
    for (const char* name : {"ker1", "ker2"})
        env.push_back(record(name, setup.installed, 0x2F0000));
    for (const char* name : {"fs1", "fs2"})
        env.push_back(record(name, setup.installed, 0x9A0000));
    for (const std::string& extra : setup.extra_env) {
        const bool removes = extra.find('=') == std::string::npos;
        std::string name = removes ? extra + "=" : extra.substr(0, extra.find('=') + 1);
        auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
        if (removes) {
            if (same != env.end())
                env.erase(same);
        } else if (same != env.end())
            *same = extra;
        else
            env.push_back(extra);
    }
    return env;
}

std::optional<std::string> camera_entry(const CameraSetup& setup, std::string_view name)
{
    const std::string key = std::string(name) + "=";
    for (const std::string& e : camera_env(setup)) {
        if (e.starts_with(key))
            return e.substr(key.size());
    }
    return std::nullopt;
}

std::vector<std::uint8_t> camera_old_contents(int mtd)
{
    for (const Partition& p : camera_partitions) {
        // Takes the size from the table; a camera set up with other sizes needs the overload that
        // is given one.
        if (p.mtd == mtd)
            return camera_old_contents(mtd, p.size);
    }
    return {};
}

std::vector<std::uint8_t> camera_old_contents(int mtd, std::uint32_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i / 512 + static_cast<std::size_t>(mtd) * 31) % 200);
    return bytes;
}

std::vector<std::uint8_t> written_partition(const std::vector<std::uint8_t>& data, std::uint32_t size)
{
    std::vector<std::uint8_t> bytes = data;
    // Erased flash reads as 0xFF. Data longer than size is cut.
    bytes.resize(size, 0xFF);
    return bytes;
}

std::vector<std::uint8_t> written_boot_loader(const std::vector<std::uint8_t>& data, std::uint32_t size)
{
    std::vector<std::uint8_t> bytes = camera_old_contents(0, size);
    const std::size_t erased = std::min<std::size_t>((data.size() + camera_block - 1) / camera_block * camera_block, size);
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(erased), 0xFF);
    std::copy(data.begin(), data.end(), bytes.begin());
    return bytes;
}

void add_camera_flash(const SimUnit& unit, const CameraSetup& setup)
{
    std::string proc_mtd = "dev:    size   erasesize  name\n";
    for (const Partition& p : camera_partitions) {
        const std::uint32_t size = p.mtd == 0 ? setup.uboot_size
                                   : p.mtd == 3 || p.mtd == 4 ? setup.ker_size
                                   : p.mtd == 5 || p.mtd == 6 ? setup.fs_size
                                                              : p.size;
        char line[80];
        std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", p.mtd, size,
                      p.mtd == 1 || p.mtd == 2 ? env_erase_size : camera_block, p.name);
        proc_mtd += line;
        if (p.mtd == 1 || p.mtd == 2)
            continue;
        unit.add_nand(p.mtd, size, camera_block, 2048, 64,
                      p.mtd == 0 ? setup.uboot_geometry : p.mtd == 6 ? setup.fs2_geometry : std::string());
        unit.write_bytes("/dev/mtd" + std::to_string(p.mtd), camera_old_contents(p.mtd, size));
    }
    unit.write_file("/proc/mtd", proc_mtd);
    unit.write_file("/proc/cmdline", setup.cmdline.empty() ? camera_bootargs(setup.bank) + "\n" : setup.cmdline);
}

void add_camera(const SimUnit& unit, const CameraSetup& setup)
{
    add_camera_flash(unit, setup);
    add_env_devices(unit, setup.env_kind, setup.env_geometry[0], setup.env_geometry[1]);
    const std::vector<std::string> env = camera_env(setup);
    put_env_copy(unit, 1, make_env_copy(env, setup.env_flags[0]));
    put_env_copy(unit, 2, make_env_copy(env, setup.env_flags[1]));
}

UpgradeImageContents camera_release()
{
    UpgradeImageContents release;
    release.with(ImageKind::bld, pattern_bytes(3000, 1), make_version(43, 7, 2, 12))
        .with(ImageKind::ker, pattern_bytes(36 * 1024, 2), camera_release_version)
        .with(ImageKind::fs, pattern_bytes(90 * 1024, 3), camera_release_version)
        .with(ImageKind::tool, pattern_bytes(300, 4), camera_release_version)
        .with(ImageKind::bld2, pattern_bytes(5000, 5), make_version(43, 7, 3, 12));
    return release;
}

std::vector<std::uint8_t> image_component(const UpgradeImage& image, ImageKind kind)
{
    const ImageEntry& e = image.entry(kind);
    // The offset counts from the start of image.bytes, and offset plus size must lie within it.
    return std::vector<std::uint8_t>(image.bytes.begin() + e.offset, image.bytes.begin() + e.offset + e.size);
}
