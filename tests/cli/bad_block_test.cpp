#include "tests/support/background_process.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// A block that fails to erase or to program during an install is marked
// bad (the unit keeps it in its bad-block list) and the partition's entry
// is written around it; a boot loader that cannot be written completely is
// replaced by the old one, written back the same way.

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t page = 2048;
constexpr std::uint32_t pages_per_block = camera_block / page;

// The blocks the geometry file of `node` lists as bad, learned ones included.
std::set<std::uint32_t> bad_blocks(const SimUnit& unit, const std::string& node)
{
    std::set<std::uint32_t> out;
    std::istringstream lines(unit.read_file(node + ".geometry"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bad=", 0) != 0)
            continue;
        std::istringstream items(line.substr(4));
        for (std::string item; std::getline(items, item, ',');)
            out.insert(static_cast<std::uint32_t>(std::strtoul(item.c_str(), nullptr, 0)));
    }
    return out;
}

// The partition's good blocks, in order: what a reader past the bad blocks
// sees.
Bytes good_blocks(const Bytes& partition, const std::set<std::uint32_t>& bad)
{
    Bytes out;
    for (std::uint32_t b = 0; b * camera_block < partition.size(); ++b) {
        if (!bad.count(b))
            out.insert(out.end(), partition.begin() + b * camera_block, partition.begin() + (b + 1) * camera_block);
    }
    return out;
}

// data, 0xFF to the end of its last block, then `rest` up to size bytes.
Bytes blocks_of(const Bytes& data, const Bytes& rest, std::size_t size)
{
    Bytes out = rest;
    out.resize(size, 0xFF);
    const std::size_t erased = (data.size() + camera_block - 1) / camera_block * camera_block;
    std::fill_n(out.begin(), std::min(erased, size), 0xFF);
    std::copy(data.begin(), data.end(), out.begin());
    return out;
}

enum class Ends { written, old_boot_loader };

struct Case {
    const char* what;
    int mtd;
    std::string geometry; // appended to the device's
    std::set<std::uint32_t> marked; // the blocks the run marks bad
    const char* failed;             // "erase" or "program"
    Ends ends;
    int status;
};

// An old boot loader of a block and a bit, then erased flash; a new one of
// nearly three blocks, which two bad blocks leave no room for.
const Bytes old_boot_loader = pattern_bytes(camera_block + 100, 31);
const Bytes big_boot_loader = pattern_bytes(3 * camera_block - 1000, 32);

std::string page_list(std::initializer_list<std::uint32_t> pages)
{
    std::string out;
    for (std::uint32_t p : pages)
        out += (out.empty() ? "" : ",") + std::to_string(p);
    return out;
}

} // namespace

TEST(BadBlocksDuringTheWrite, AreMarkedAndWrittenAroundInEveryPartition)
{
    const Case cases[] = {
        {"uboot: an erase fails", 0, "erase_fail=0\n", {0}, "erase", Ends::written, 0},
        {"uboot: a page fails", 0, "write_fail=1\n", {0}, "program", Ends::written, 0},
        {"ker2: an erase fails", 4, "erase_fail=0\n", {0}, "erase", Ends::written, 0},
        {"ker2: a page fails", 4, "write_fail=2\n", {0}, "program", Ends::written, 0},
        {"fs2: an erase fails", 6, "erase_fail=0\n", {0}, "erase", Ends::written, 0},
        {"fs2: a page fails", 6, "write_fail=3\n", {0}, "program", Ends::written, 0},
        {"uboot: two erases fail, no room left", 0, "erase_fail=1,2\n", {1, 2}, "erase", Ends::old_boot_loader, 1},
        {"uboot: two pages fail, no room left", 0,
         "write_fail=" + page_list({5, 2 * pages_per_block + 3}) + "\n", {0, 2}, "program", Ends::old_boot_loader,
         10},
    };
    for (const Case& c : cases) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (stream ? ", stream" : ", file"));
            SimUnit unit;
            add_camera(unit);
            const std::string node = "/dev/mtd" + std::to_string(c.mtd);
            unit.write_file(node + ".geometry", unit.read_file(node + ".geometry") + c.geometry);
            UpgradeImageContents contents = camera_release();
            const bool restores = c.ends == Ends::old_boot_loader;
            if (restores) {
                contents.with(ImageKind::bld, big_boot_loader, make_version(43, 7, 2, 12));
                unit.write_bytes("/dev/mtd0", blocks_of(old_boot_loader, {}, camera_uboot_size));
            }
            const Bytes uboot_before = unit.read_bytes("/dev/mtd0");
            const std::vector<std::string> sim_root = {"SIM_ROOT=" + unit.root()};
            const auto uboot_record = shown(run_program({UPDATE_SIM, "--show"}, sim_root).out, "uboot");
            const UpgradeImage image = make_upgrade_image(contents);
            unit.write_bytes("/image.bin", image.bytes);

            const RunResult r = stream ? run_program_fed({UPDATE_SIM, "-u", "-"}, image.bytes)
                                       : run_program({UPDATE_SIM, "-u", unit.path("/image.bin")});
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            if (r.status != c.status)
                continue;

            // The unit learned the blocks: its list holds them for every
            // later reader.
            EXPECT_EQ(bad_blocks(unit, node), c.marked);
            for (std::uint32_t b : c.marked) {
                char line[96];
                std::snprintf(line, sizeof line, "Block at %x failed to %s: Input/output error\nBlock at %x marked bad\n",
                              b * camera_block, c.failed, b * camera_block);
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
            }
            const Bytes after = unit.read_bytes(node);
            const RunResult show = run_program({UPDATE_SIM, "--show"}, sim_root);
            if (restores) {
                EXPECT_NE(r.err.find("The old boot loader is back in /dev/mtd0\n"), std::string::npos) << r.err;
                const Bytes good = good_blocks(after, c.marked);
                EXPECT_EQ(good, blocks_of(old_boot_loader, {}, good.size()));
                EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(1));
                EXPECT_EQ(shown(show.out, "uboot"), uboot_record);
                continue;
            }
            const ImageKind kind = c.mtd == 0 ? ImageKind::bld : c.mtd == 4 ? ImageKind::ker : ImageKind::fs;
            const Bytes data = image_component(image, kind);
            const Bytes good = good_blocks(after, c.marked);
            // A boot loader's blocks beyond those it needs keep what they held.
            const Bytes rest = c.mtd == 0 ? good_blocks(uboot_before, c.marked) : Bytes{};
            EXPECT_EQ(good, blocks_of(data, rest, good.size()));
            EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(2));
        }
    }
}

// Each erase and write of an install failing in turn (EIO, not carried
// out): one in a partition the install writes is written around, and the
// run succeeds; one of the environment ends the run with the boot settings
// as its result says.
TEST(BadBlocksDuringTheWrite, FaultSweepOverEveryFlashOperation)
{
    UpgradeImageContents release;
    release.with(ImageKind::bld, pattern_bytes(3000, 1), make_version(43, 7, 2, 12))
        .with(ImageKind::ker, pattern_bytes(4096, 2), camera_release_version)
        .with(ImageKind::fs, pattern_bytes(6000, 3), camera_release_version)
        .with(ImageKind::tool, pattern_bytes(300, 4), camera_release_version);
    const UpgradeImage image = make_upgrade_image(release);
    CameraSetup setup;
    setup.uboot_size = setup.ker_size = setup.fs_size = 2 * camera_block;
    SimUnit unit("/dev/shm");
    const auto install = [&](std::vector<std::string> env) {
        unit.reset();
        add_camera(unit, setup);
        unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
        env.push_back("SIM_ROOT=" + unit.root());
        return run_program({UPDATE_SIM, "-u", unit.path("/dev/shm/updateFM.bin")}, env);
    };
    ASSERT_EQ(install({}).status, 0);
    const std::vector<std::string> operations = flash_operations(unit);
    ASSERT_GT(operations.size(), 10u);

    const std::pair<const char*, ImageKind> written[] = {
        {"/dev/mtd0", ImageKind::bld}, {"/dev/mtd4", ImageKind::ker}, {"/dev/mtd6", ImageKind::fs}};
    std::map<std::string, int> faults_written_around;
    for (std::size_t k = 1; k <= operations.size(); ++k) {
        const std::string& op = operations[k - 1];
        SCOPED_TRACE("SIM_FAIL_OP=" + std::to_string(k) + ": " + op);
        const RunResult r = install({"SIM_FAIL_OP=" + std::to_string(k)});
        const RunResult show = run_program({UPDATE_SIM, "--show"}, {"SIM_ROOT=" + unit.root()});
        char dev[32] = {};
        unsigned offset = 0;
        ASSERT_EQ(std::sscanf(op.c_str(), "%*s %31s 0x%x", dev, &offset), 2);
        const auto in_partition = std::find_if(std::begin(written), std::end(written),
                                               [&](const auto& w) { return std::string(w.first) == dev; });
        if (in_partition == std::end(written)) {
            EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(r.status == 0 ? 2 : 1)) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        ++faults_written_around[dev];
        const std::set<std::uint32_t> bad = bad_blocks(unit, dev);
        EXPECT_EQ(bad, std::set<std::uint32_t>{offset / camera_block});
        const Bytes data = image_component(image, in_partition->second);
        const Bytes good = good_blocks(unit.read_bytes(dev), bad);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), good.begin()));
        EXPECT_EQ(shown(show.out, "bootargs"), camera_bootargs(2));
    }
    // An erase and at least one page of each.
    for (const auto& [dev, kind] : written)
        EXPECT_GE(faults_written_around[dev], 2) << dev;
}
