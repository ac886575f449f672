#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compared byte for byte with the program's output, so tabs, trailing spaces and odd spellings are
// part of the expectation.
const std::string usage_text =
    "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n"
    "\n"
    "   --help\tdisplay this help and exit\n"
    "-v --version\toutput version information and exit\n"
    "   --show\tShow Trevisk uboot information \n"
    "-u --upfw\tUpdate Trevisk upgrade images\n"
    "-a --analysis\tAnalysis Trevisk upgrade images\n"
    "-l --list\tList upgrade image information\n"
    "-S --system [id]\tSwitch Trevisk System\n"
    "-N --sn [sn]\tUpdate Trevisk uboot SN \n"
    "-C --cmdline [str]\tUpdate Trevisk uboot cmdline \n"
    "   --bootargs [str]\tUpdate Trevisk uboot bootargs \n"
    "   --bootcmd [str]\tUpdate Trevisk uboot bootcmd \n"
    "-D --delay [digit]\tUpdate Trevisk uboot bootdelay \n"
    "   --auto_boot [digit]\tUpdate Trevisk uboot load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Trevisk uboot load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Trevisk uboot pri_addr \n"
    "   --pri_file [str]\tUpdate Trevisk updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Trevisk uboot tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Trevisk uboot eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Trevisk uboot eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Trevisk uboot eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Trevisk uboot eth0 lan gw \n"
    "-W --wifi0_mac [MAC]\tUpdate Trevisk uboot wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Trevisk uboot wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Trevisk uboot wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Trevisk uboot wifi0 gw \n"
    "   --confirm\tConfirm the running bank after a trial boot\n"
    "   --status\tPrint the update status as one JSON object\n"
    "\n";

RunResult update(std::vector<std::string> args)
{
    // The program path goes in as argv[0], which is also the name that option errors begin with.
    args.insert(args.begin(), UPDATE_SIM);
    return run_program(args);
}

// What the boot-environment loader reports on this unit (it runs first in
// every run); the driver's own messages follow it.
std::string loader_err()
{
    // Without arguments the driver prints nothing to stdout and exits with 0, as
    // NoArgumentsDoesNothing checks, so what is left on stderr comes from the loader.
    return update({}).err;
}

// The image of the listing tests: cmd, fs and an absent tool slot.
UpgradeImage listing_image()
{
    UpgradeImageContents contents;
    // The sizes are chosen to show rounding up in the listing: 3 bytes are listed as 2 K, and 100
    // bytes short of 1 MiB as 1024 K. Versions are printed one byte at a time, so 0x2B07004F reads
    // 43.7.0.79.
    contents.with(ImageKind::cmd, {'a', 'b', 'c'}, 0x00010001).with(ImageKind::fs, pattern_bytes(1048576 - 100), 0x2B07004F);
    contents.versions[4] = 0x01000000;
    return make_upgrade_image(contents);
}

// Only the two CRCs are taken from the image; every other value is a literal that matches
// listing_image(), so the two functions have to change together.
std::string listing_of(const UpgradeImage& image)
{
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Image info: \n"
                  "cmd: \noffset  = 0x00000800\nsize    = 2 K\naddr    = 0x00000000\nflag    = 0x00000000\n"
                  "date    = 2021/9/27\ncrc32   = 0x%08X\nversion = 0.1.0.1\n"
                  "bld: \nversion = 0.0.0.0\n"
                  "ker: \nversion = 0.0.0.0\n"
                  "fs: \noffset  = 0x00001000\nsize    = 1024 K\naddr    = 0x00000000\nflag    = 0x00000000\n"
                  "date    = 2021/9/27\ncrc32   = 0x%08X\nversion = 43.7.0.79\n"
                  "tool: \nversion = 1.0.0.0\n"
                  "bld2: \nversion = 0.0.0.0\n",
                  image.entry(ImageKind::cmd).crc32, image.entry(ImageKind::fs).crc32);
    return text;
}

} // namespace

TEST(UpdateDriver, NoArgumentsDoesNothing)
{
    SimUnit unit;
    RunResult r = update({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
}

TEST(UpdateDriver, HelpPrintsVersionAndUsage)
{
    SimUnit unit;
    RunResult r = update({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Trevisk update version: 0.1.0.1\n" + usage_text);
    EXPECT_EQ(r.err, loader_err());
}

// Parsing goes on after --help: the listing still runs.
TEST(UpdateDriver, HelpThenList)
{
    SimUnit unit;
    unit.write_bytes("/dev/shm/updateFM.bin", listing_image().bytes);
    RunResult r = update({"--help", "-l"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 matches only at the start, so this checks a prefix and leaves the
    // listing after it to other tests.
    EXPECT_EQ(r.out.rfind("Trevisk update version: 0.1.0.1\n" + usage_text + "List upfw /dev/shm/updateFM.bin infomation.\n", 0), 0u);
}

TEST(UpdateDriver, OptionErrors)
{
    const std::string program = UPDATE_SIM;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--bogus"}, program + ": unrecognized option '--bogus'\nError: Unknow option\n"},
        {{"-x"}, program + ": invalid option -- 'x'\nError: Unknow option\n"},
        {{"-N"}, program + ": option requires an argument -- 'N'\nError: Unknow option\n"},
        {{"--bootargs"}, program + ": option '--bootargs' requires an argument\nError: Unknow option\n"},
        {{"-?"}, "Error: Unknow option\n"},
        // Parsing stops at the error: the listing after it never runs.
        {{"-?", "-l"}, "Error: Unknow option\n"},
        {{"-u", "-N"}, program + ": option requires an argument -- 'N'\nError: Unknow option\n"},
        // What came before the error ran first, its messages in their place.
        {{"-S", "3", "--bogus", "-l"},
         "Unknown fs index, please choose 1 or 2\nswitch system faild.\n" + program +
             ": unrecognized option '--bogus'\nError: Unknow option\n"},
    };
    for (const auto& c : cases) {
        SimUnit unit;
        unit.write_bytes("/dev/shm/updateFM.bin", listing_image().bytes);
        RunResult r = update(c.args);
        EXPECT_EQ(r.status, 255) << c.args[0];
        EXPECT_EQ(r.out, usage_text) << c.args[0];
        EXPECT_EQ(r.err, loader_err() + c.err) << c.args[0];
        EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
    }
}

// A command line of more options than a run keeps is refused before
// anything runs or is loaded.
TEST(UpdateDriver, TooManyOptionsAreRefused)
{
    SimUnit unit;
    std::vector<std::string> args(65, "-v");
    RunResult r = update(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.err, "Too many options (at most 64)\n");
    args.pop_back();
    r = update(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, loader_err());
}

// Accepted and converted; nothing is stored and nothing can fail.
TEST(UpdateDriver, AcceptedSettingsThatStoreNothing)
{
    SimUnit unit;
    // Mixes a decimal value, hex values and both ways of attaching an argument, with a space and
    // with an equals sign.
    RunResult r = update({"--auto_boot", "7", "--auto_dl=0x1ff", "--pri_addr", "0x80008000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, loader_err());
}

TEST(UpdateDriver, ListsTheGivenImage)
{
    SimUnit unit;
    const UpgradeImage image = listing_image();
    unit.write_bytes("/images/fw.bin", image.bytes);
    const std::string path = unit.path("/images/fw.bin");
    // The path may stand before or after the option. The first element spells out its type because
    // the loop's element type is deduced from it.
    for (const auto& args : {std::vector<std::string>{"-l", path}, {path, "--list"}}) {
        RunResult r = update(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "List upfw " + path + " infomation.\n" + listing_of(image));
        EXPECT_EQ(r.err, loader_err());
        EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
    }
}

// With none or two positional arguments the default image on the unit is
// listed.
TEST(UpdateDriver, ListsTheDefaultImage)
{
    SimUnit unit;
    const UpgradeImage image = listing_image();
    unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
    for (const auto& args : {std::vector<std::string>{"-l"}, {"-l", "one.bin", "two.bin"}}) {
        RunResult r = update(args);
        EXPECT_EQ(r.status, 0);
        // The heading shows the default path as the unit knows it, without the simulated root in
        // front.
        EXPECT_EQ(r.out, "List upfw /dev/shm/updateFM.bin infomation.\n" + listing_of(image));
        EXPECT_EQ(r.err, loader_err());
    }
}

TEST(UpdateDriver, FailingListWritesNoResultLog)
{
    SimUnit unit;
    const std::string missing = unit.path("/missing.bin");
    RunResult r = update({"-l", missing});
    EXPECT_EQ(r.status, 255);
    // The heading is printed before the image is opened, so it appears even when the open fails.
    EXPECT_EQ(r.out, "List upfw " + missing + " infomation.\n");
    EXPECT_EQ(r.err, loader_err() + "open output imager: No such file or directory\nList upfw " + missing + " infomation failed!\n");
    EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));

    // One byte less than 0x800, the offset at which the first component starts in listing_of().
    unit.write_file("/short.bin", std::string(2047, '\0'));
    const std::string short_image = unit.path("/short.bin");
    r = update({"-l", short_image});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, loader_err() + "Bad size: \"" + short_image + "\" is no valid image\nList upfw " + short_image + " infomation failed!\n");
    EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
}

// A longer path would be cut to another file's name: it is refused before
// anything runs. 127 characters still work.
TEST(UpdateDriver, ImagePathOf128CharactersIsRefused)
{
    SimUnit unit;
    const UpgradeImage image = listing_image();
    const std::string dir = unit.path("/");
    // Keeps the subtractions below from wrapping around and leaves at least 8 characters for the
    // file name.
    ASSERT_LT(dir.size(), 120u);
    const std::string fits = dir + std::string(127 - dir.size(), 'f');
    // One f longer than fits, so cutting it to 127 characters gives exactly the name of the other
    // file. Both files exist, so a run that cut the path would list an image and succeed instead
    // of failing on a missing file.
    const std::string too_long = dir + std::string(128 - dir.size(), 'f');
    ASSERT_EQ(fits.size(), 127u);
    // write_bytes takes paths as seen on the unit, so the root is stripped from the host path
    // again.
    unit.write_bytes(fits.substr(unit.root().size()), image.bytes);
    unit.write_bytes(too_long.substr(unit.root().size()), image.bytes);

    RunResult r = update({"-l", fits});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "List upfw " + fits + " infomation.\n" + listing_of(image));

    // The second form shows that the limit also holds for -a and -u, and that this refusal, unlike
    // one by the acceptance check, writes no log.
    for (const auto& args : {std::vector<std::string>{"-l", too_long}, {"-a", "-u", too_long}}) {
        r = update(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, loader_err() + "Image path too long (at most 127 characters): " + too_long + "\n");
        EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
    }
}

// Whatever the acceptance check decides about an image that does not exist,
// it refuses it, and the refusal lands in the result log: its code as
// "%d\n" in the first block, its message in the second and on stderr.
TEST(UpdateDriver, RefusalIsLogged)
{
    SimUnit unit;
    RunResult r = update({"-a", "-u", "-l", unit.path("/missing.bin")});
    ASSERT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("List upfw"), std::string::npos) << "nothing runs after a refusal";
    const std::string log = unit.read_file("/mnt/nand/upfw.log");
    ASSERT_EQ(log.size(), 512u);
    // Reading through c_str() ends each string at its block's first NUL, which leaves out the
    // padding.
    const std::string first(log.c_str());
    const std::string second(log.c_str() + 256);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '\n');
    // An exit status carries only the low 8 bits, while the log holds the whole code: a logged -2
    // would match status 254.
    EXPECT_EQ(std::stoi(first) & 0xFF, r.status);
    EXPECT_FALSE(second.empty());
    // Loader messages come first on stderr, so only its tail is compared with the logged message.
    EXPECT_EQ(r.err.substr(r.err.size() - second.size()), second);
}
