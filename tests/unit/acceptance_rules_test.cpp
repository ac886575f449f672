#include "common/firmware_version.h"
#include "common/unique_fd.h"
#include "tests/support/own_env.h"
#include "tests/support/capture_output.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/acceptance/acceptance.h"
#include "update/acceptance/chipinfo.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

void load_env(BootEnv& env, const SimUnit& unit, const EnvVars& vars)
{
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars)
        entries.push_back(name + "=" + value);
    add_env(unit, entries);
    ASSERT_EQ(env_load(env), 0);
}

std::string env_value(const BootEnv& env, const char* name)
{
    const char* v = env_get(env, name);
    return v ? v : "<unset>";
}

// These checks read the header only, so an image without components will
// do; made by hand, as masks no producer writes are tried too.
void write_image(const SimUnit& unit, const char* path, FirmwareVersion fs_version, PackedDate fs_date,
                 std::uint64_t ai)
{
    ImageHeader header;
    // Each entry gets the name of its kind, in the order of image_kind_names; the index serves
    // both arrays, so the two orders have to agree.
    for (int i = 0; i < image_kind_count; ++i)
        std::strcpy(header.entries[i].name.data(), image_kind_names[i]);
    // The version and date under test go into the fs entry alone; the other entries keep what the
    // header starts with.
    header.entry(ImageKind::fs).version = fs_version;
    header.entry(ImageKind::fs).date = fs_date;
    header.ai_upfw_val = ai;
    unit.write_bytes(path, raw_upgrade_image(header));
}

// Neither a model, variant nor lens the rules know; digit 19 lets no AI
// code be derived; no AI code.
constexpr const char* plain_chip = "TKC64H2701SA100E0110N00040000000";

// Positions count from zero and have to stay below 32, as nothing checks them here. Example: {26,
// '1'} and {27, 'C'} turn the tail N00040000000 into N000401C0000, which is how a case sets the AI
// code.
std::string chip(std::initializer_list<std::pair<int, char>> changes)
{
    std::string s = plain_chip;
    for (auto [pos, ch] : changes)
        s[static_cast<std::size_t>(pos)] = ch;
    return s;
}

// Only the platform varies; the rest of the version is fixed at 7.0.79. The cases that refuse or
// pass on the record therefore do so by its platform and not by its release.
std::string fs_record(unsigned platform)
{
    char text[128];
    std::snprintf(text, sizeof text, "name:fs1\tver:0x%08x\tsize:4194304\tdate:0x07e5091b ",
                  make_version(platform, 7, 0, 79));
    return text;
}

// The defaults describe a unit that the default image passes on, so a case names just what it
// changes. A null pointer means that the file or variable is not created at all, which differs
// from an empty one. Designated initialisers have to follow the order of the fields, so moving a
// field breaks the cases that name it.
struct UnitSetup {
    std::string chipinfo = plain_chip; // "" : not in the environment
    const char* flashtype = nullptr;
    const char* sensor = nullptr; // /tmp/sensor_type
    const char* codec = nullptr;  // /tmp/codec_type
    const char* mem = "phy2=0x22"; // old PHY
    bool eeprom = true;
    // Equal to the default platform of ImageSetup; changing one default without the other would
    // make nearly all cases end at the platform rule.
    int fs1 = 43; // platform of the record; -1: none
    int fs2 = -1;
    std::vector<const char*> libs{};
};

struct ImageSetup {
    unsigned a = 43, b = 7, d = 79;
    PackedDate date = make_date(2021, 9, 27);
    std::uint64_t ai = 0;
};

void set_up(BootEnv& env, const SimUnit& unit, const UnitSetup& u, const ImageSetup& img)
{
    EnvVars vars = {{"bootdelay", "1"}};
    if (!u.chipinfo.empty())
        vars.emplace_back("chipinfo", u.chipinfo);
    if (u.flashtype)
        vars.emplace_back("flashtype", u.flashtype);
    if (u.fs1 >= 0)
        vars.emplace_back("fs1", fs_record(static_cast<unsigned>(u.fs1)));
    if (u.fs2 >= 0)
        vars.emplace_back("fs2", fs_record(static_cast<unsigned>(u.fs2)));
    load_env(env, unit, vars);
    if (u.sensor)
        unit.write_file("/tmp/sensor_type", u.sensor);
    if (u.codec)
        unit.write_file("/tmp/codec_type", u.codec);
    if (u.mem)
        unit.write_file("/dev/mem", u.mem);
    if (u.eeprom)
        unit.write_file("/dev/i2c-3", std::string(256, '\xFF'));
    for (const char* lib : u.libs)
        unit.write_file(lib, "");
    write_image(unit, "/dev/shm/updateFM.bin", make_version(img.a, img.b, 0, img.d), img.date, img.ai);
}

// The message is filled for a refusal and left empty for an accepted image, so a test must look at
// result before it draws anything from an empty text.
struct Outcome {
    int result;
    std::string message;
    std::string out;
    std::string err;
};

// The buffer starts filled with a byte no message holds, so that the text is
// what the check wrote, up to the terminator it wrote.
Outcome check(BootEnv& env, const std::string& path)
{
    std::array<char, 256> message;
    message.fill('\x7F');
    Captured c = capture_output([&] { return UPFW_check_hardware(env, ImageSource(path.c_str()), message); });
    const auto end = std::find(message.begin(), message.end(), '\0');
    if (c.result != 0 && end == message.end())
        ADD_FAILURE() << "no terminator in the message buffer";
    return {c.result, c.result != 0 ? std::string(message.begin(), end) : std::string(), c.out, c.err};
}

// How a refusal text ends in the buffer: one newline; none for the
// new-flash rule; a blank and two newlines for rules 8 and 25.
void expect_refusal_ending(const std::string& text)
{
    // The new-flash text is tested first, as it is the one without a newline. Taking back() is
    // allowed here because a text with that prefix cannot be empty. The last branch also rejects a
    // blank before the newline, so a text that moves from one style to another is noticed.
    if (text.starts_with("new flash, date["))
        EXPECT_NE(text.back(), '\n') << text;
    else if (text.starts_with("imx334 ") || text.starts_with("microturret(18X) "))
        EXPECT_TRUE(text.ends_with(" \n\n")) << text;
    else
        EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n") && !text.ends_with(" \n")) << text;
}

// The MDIO polls sleep for real; the simulated clock runs them fast.
class AcceptanceTest : public testing::Test, protected OwnEnv {
protected:
    AcceptanceTest() { setenv("SIM_TIME_SCALE", "1000000", 1); }
    ~AcceptanceTest() override { unsetenv("SIM_TIME_SCALE"); }
};

// One row of the table: the unit, the image, and the exact result and text expected. The name also
// becomes part of the test's name, so it has to stay distinct after its punctuation is replaced.
struct RuleCase {
    const char* name;
    UnitSetup unit;
    ImageSetup image;
    int result;
    const char* message; // "" when accepted
};

// GoogleTest finds this through the namespace of RuleCase and prints the name in failure reports;
// without it the report would show the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

// For cases in which just b and d matter; platform 43 and the default date stay. v(7, 65) gives
// version 43.7.0.65.
ImageSetup v(unsigned b, unsigned d)
{
    return {.b = b, .d = d};
}

// Most limits are tried with a pair of neighbours, such as 7.64 refused and 7.65 accepted for
// imx327. The rules compare in two ways, and the rows pin down which is meant. For imx327, b and d
// each have a minimum, so 8.10 is refused since 10 is below 65. For variant K the pair is compared
// as a whole, so 8.10 passes. The rows at the end break two rules at once and fix the order: K
// with a microturret at 7.60 gives the K text, at 7.70 the microturret text.
const RuleCase rule_cases[] = {
    {"plain unit, current release", {}, {}, 0, ""},
    // AI capability
    {"AI code 1C, bit 1 clear", {.chipinfo = chip({{26, '1'}, {27, 'C'}})}, {.ai = 0x7D}, -1,
     "Firmware Update AI Failed!\n"},
    {"AI code 1C, bit 1 set", {.chipinfo = chip({{26, '1'}, {27, 'C'}})}, {.ai = 0x02}, 0, ""},
    {"AI code 2B, bit 6 set", {.chipinfo = chip({{26, '2'}, {27, 'B'}})}, {.ai = 0x40}, 0, ""},
    {"AI code 2B, bit 6 clear", {.chipinfo = chip({{26, '2'}, {27, 'B'}})}, {.ai = 0x3F}, -1,
     "Firmware Update AI Failed!\n"},
    {"AI code 00 derivable, no library", {.chipinfo = chip({{19, '4'}})}, {.ai = 0}, 0, ""},
    {"AI code 00 derived from libvinlpr, bit 1 clear",
     {.chipinfo = chip({{19, '4'}}), .libs = {"/opt/app/libs/libvinlpr.so"}}, {.ai = 0x01}, -1,
     "Firmware Update AI Failed!\n"},
    {"AI code 00 derived from libvinlpr, bit 1 set",
     {.chipinfo = chip({{19, '4'}}), .libs = {"/opt/app/libs/libvinlpr.so"}}, {.ai = 0x02}, 0, ""},
    // Platform
    {"platform differs from fs1", {.fs1 = 44}, {}, -15, "CPU not match firmware, update exit.\n"},
    {"platform matches fs2 only", {.fs1 = 44, .fs2 = 43}, {}, 0, ""},
    {"no records, platform 43", {.fs1 = -1}, {}, -15, "CPU not match firmware, update exit.\n"},
    {"no records, platform 0", {.fs1 = -1}, {.a = 0}, 0, ""},
    // New flash part
    {"new flash, 7.77 built 2021-03-31", {.flashtype = "MX35LF1G24AD"},
     {.b = 7, .d = 77, .date = make_date(2021, 3, 31)}, -15,
     "new flash, date[2021, 3, 31], version must >= XX.7.0.77-r7"},
    {"new flash, 7.77 built 2021-04-01", {.flashtype = "MX35LF1G24AD"},
     {.b = 7, .d = 77, .date = make_date(2021, 4, 1)}, 0, ""},
    {"new flash, 7.77 built 2020-12-31", {.flashtype = "MX35LF1G24AD"},
     {.b = 7, .d = 77, .date = make_date(2020, 12, 31)}, -15,
     "new flash, date[2020, 12, 31], version must >= XX.7.0.77-r7"},
    {"new flash, 7.78 built 2019", {.flashtype = "MX35LF1G24AD"}, {.b = 7, .d = 78, .date = make_date(2019, 1, 1)},
     0, ""},
    {"new flash, 7.76", {.flashtype = "MX35LF1G24AD"}, v(7, 76), -15,
     "new flash, date[2021, 9, 27], version must >= XX.7.0.77-r7"},
    {"new flash, b = 6", {.flashtype = "MX35LF1G24AD"}, v(6, 99), -15,
     "new flash, date[2021, 9, 27], version must >= XX.7.0.77-r7"},
    {"new flash, b = 8", {.flashtype = "MX35LF1G24AD"}, v(8, 0), 0, ""},
    {"other flash part, old release", {.flashtype = "MX35LF1G24AC"}, v(7, 70), 0, ""},
    // Sensors: b and d are tested separately
    {"imx327 7.65", {.sensor = "imx327\n"}, v(7, 65), 0, ""},
    {"imx327 7.64", {.sensor = "imx327\n"}, v(7, 64), -16, "imx327 Sensor version must >= 65\n"},
    {"imx327 8.10", {.sensor = "imx327\n"}, v(8, 10), -16, "imx327 Sensor version must >= 65\n"},
    {"imx327 6.99", {.sensor = "imx327\n"}, v(6, 99), -16, "imx327 Sensor version must >= 65\n"},
    {"imx334 7.66", {.sensor = "imx334\n"}, v(7, 66), 0, ""},
    {"imx334 7.65", {.sensor = "imx334\n"}, v(7, 65), -16, "imx334 Sensor version must >= 66 \n\n"},
    {"imx385 7.72", {.sensor = "imx385\n"}, v(7, 72), 0, ""},
    {"imx385 8.71", {.sensor = "imx385\n"}, v(8, 71), -16, "imx385 Sensor version must >= 72\n"},
    {"imx385_lvds 7.71", {.sensor = "imx385_lvds\n"}, v(7, 71), 0, ""},
    {"imx385_lvds 7.70", {.sensor = "imx385_lvds\n"}, v(7, 70), -16, "imx385_lvds Sensor version must >= 71\n"},
    {"imx415 7.72", {.sensor = "imx415\n"}, v(7, 72), 0, ""},
    {"imx415 7.71", {.sensor = "imx415\n"}, v(7, 71), -16, "imx415 Sensor version must >= 72\n"},
    {"unknown sensor 7.0", {.sensor = "ov5640\n"}, v(7, 0), 0, ""},
    // PHY: d alone
    {"new PHY d 57, b 9", {.mem = "phy2=0x1C"}, {.a = 43, .b = 9, .d = 57}, -16, "PHY_8211  version must >= 58\n"},
    {"new PHY d 58", {.mem = "phy2=0x1C"}, v(7, 58), 0, ""},
    {"PHY id 0 d 57", {.mem = "phy2=0"}, v(7, 57), -16, "PHY_8211  version must >= 58\n"},
    {"controller busy d 57", {.mem = "busy"}, v(7, 57), -16, "PHY_8211  version must >= 58\n"},
    {"read fails d 57", {.mem = "readfail"}, v(7, 57), -16, "PHY_8211  version must >= 58\n"},
    {"old PHY d 0", {.mem = "phy2=0x22"}, v(7, 63), 0, ""},
    {"no register window d 0", {.mem = nullptr}, v(7, 63), 0, ""},
    // Codec: d alone
    {"external codec d 57", {.codec = "codec_external_8822"}, {.a = 43, .b = 9, .d = 57}, -16,
     "external codec 8822  version must >= 58\n"},
    {"external codec d 58", {.codec = "codec_external_8822"}, v(7, 58), 0, ""},
    {"codec text with newline d 57", {.codec = "codec_external_8822\n"}, v(7, 63), 0, ""},
    // EEPROM
    {"no dm2016 7.62", {.eeprom = false}, v(7, 62), -16, "Can't find dm2016, version must >= XX.7.0.63.\n"},
    {"no dm2016 6.99", {.eeprom = false}, v(6, 99), -16, "Can't find dm2016, version must >= XX.7.0.63.\n"},
    {"no dm2016 7.63", {.eeprom = false}, v(7, 63), 0, ""},
    {"no dm2016 8.0", {.eeprom = false}, v(8, 0), 0, ""},
    {"dm2016 present 7.0", {}, v(7, 0), 0, ""},
    // Variants at position 11
    {"K 8.10", {.chipinfo = chip({{11, 'K'}})}, v(8, 10), 0, ""},
    {"K 7.65", {.chipinfo = chip({{11, 'K'}})}, v(7, 65), -16, "ORB_VRC can not support version < XX.7.0.66\n"},
    {"K 7.66", {.chipinfo = chip({{11, 'K'}})}, v(7, 66), 0, ""},
    {"O 7.67", {.chipinfo = chip({{11, 'O'}})}, v(7, 67), -16,
     "R61 mainboard can not support version < XX.7.0.68\n"},
    {"O 7.68", {.chipinfo = chip({{11, 'O'}})}, v(7, 68), 0, ""},
    {"Q 7.70", {.chipinfo = chip({{11, 'Q'}})}, v(7, 70), -16, "vkt3.1 can not support version < XX.7.0.71\n"},
    {"Q 7.71", {.chipinfo = chip({{11, 'Q'}})}, v(7, 71), 0, ""},
    {"S 7.72", {.chipinfo = chip({{11, 'S'}})}, v(7, 72), -16,
     "R67 mainboard can not support version < XX.7.0.73\n"},
    {"S 6.99", {.chipinfo = chip({{11, 'S'}})}, v(6, 99), -16,
     "R67 mainboard can not support version < XX.7.0.73\n"},
    {"S 7.73", {.chipinfo = chip({{11, 'S'}})}, v(7, 73), 0, ""},
    // Lens at position 16
    {"lens d 7.72", {.chipinfo = chip({{16, 'd'}})}, v(7, 72), -16,
     "new lens(3.2~10.5mm) can not support version < XX.7.0.73\n"},
    {"lens e 7.72", {.chipinfo = chip({{16, 'e'}})}, v(7, 72), -16,
     "new lens(3.2~10.5mm) can not support version < XX.7.0.73\n"},
    {"lens e 7.73", {.chipinfo = chip({{16, 'e'}})}, v(7, 73), 0, ""},
    {"lens D 7.72", {.chipinfo = chip({{16, 'D'}})}, v(7, 72), 0, ""},
    // Models
    {"gyrodome 7.72", {.chipinfo = chip({{6, '3'}, {7, '8'}, {13, '0'}})}, v(7, 72), -16,
     "new drv gyrodomecan not support version < XX.7.0.73\n"},
    {"gyrodome 7.73", {.chipinfo = chip({{6, '3'}, {7, '8'}, {13, '0'}})}, v(7, 73), 0, ""},
    {"38 with digit 1 at 13", {.chipinfo = chip({{6, '3'}, {7, '8'}, {13, '1'}})}, v(7, 72), 0, ""},
    {"TK-C8146 7.69", {.chipinfo = chip({{3, '8'}, {4, '1'}, {6, '4'}, {7, '6'}})}, v(7, 69), -16,
     "TK-C8146 can not support version < XX.7.0.70\n"},
    {"TK-C8146 7.70", {.chipinfo = chip({{3, '8'}, {4, '1'}, {6, '4'}, {7, '6'}})}, v(7, 70), 0, ""},
    {"TK-C8152 7.69", {.chipinfo = chip({{3, '8'}, {4, '1'}, {6, '5'}, {7, '2'}})}, v(7, 69), -16,
     "TK-C8152 can not support version < XX.7.0.70\n"},
    {"TK-C8152 7.70", {.chipinfo = chip({{3, '8'}, {4, '1'}, {6, '5'}, {7, '2'}})}, v(7, 70), 0, ""},
    {"TK-C8252 7.0", {.chipinfo = chip({{3, '8'}, {4, '2'}, {6, '5'}, {7, '2'}})}, v(7, 0), 0, ""},
    {"slim box V2 7.71", {.chipinfo = chip({{13, '2'}})}, v(7, 71), -16,
     "NewSlimBoxCamV2 can not support version < XX.7.0.72\n"},
    {"slim box V2 7.72", {.chipinfo = chip({{13, '2'}})}, v(7, 72), 0, ""},
    // AF lenses refuse exactly b = 7, d = 75
    {"AF lens 5 7.75", {.chipinfo = chip({{16, '5'}})}, v(7, 75), -16,
     "AF lens(10X/16X/25X/32X/40X) can not use version 75\n"},
    {"AF lens W 7.75", {.chipinfo = chip({{16, 'W'}})}, v(7, 75), -16,
     "AF lens(10X/16X/25X/32X/40X) can not use version 75\n"},
    {"AF lens S 7.75", {.chipinfo = chip({{16, 'S'}})}, v(7, 75), -16,
     "AF lens(10X/16X/25X/32X/40X) can not use version 75\n"},
    {"AF lens Y 7.75", {.chipinfo = chip({{16, 'Y'}})}, v(7, 75), -16,
     "AF lens(10X/16X/25X/32X/40X) can not use version 75\n"},
    {"AF lens Z 7.75", {.chipinfo = chip({{16, 'Z'}})}, v(7, 75), -16,
     "AF lens(10X/16X/25X/32X/40X) can not use version 75\n"},
    {"AF lens W 7.74", {.chipinfo = chip({{16, 'W'}})}, v(7, 74), 0, ""},
    {"AF lens W 7.76", {.chipinfo = chip({{16, 'W'}})}, v(7, 76), 0, ""},
    {"AF lens W 8.75", {.chipinfo = chip({{16, 'W'}})}, v(8, 75), 0, ""},
    {"AF lens W 6.75", {.chipinfo = chip({{16, 'W'}})}, v(6, 75), 0, ""},
    // Microturret: b and d separately
    {"microturret 8.77", {.chipinfo = chip({{16, 'X'}})}, v(8, 77), -16, "microturret(18X) version must >= 78 \n\n"},
    {"microturret 6.99", {.chipinfo = chip({{16, 'X'}})}, v(6, 99), -16, "microturret(18X) version must >= 78 \n\n"},
    {"microturret 7.78", {.chipinfo = chip({{16, 'X'}})}, v(7, 78), 0, ""},
    // The first refusing rule decides.
    {"K and microturret, 7.60", {.chipinfo = chip({{11, 'K'}, {16, 'X'}})}, v(7, 60), -16,
     "ORB_VRC can not support version < XX.7.0.66\n"},
    {"K and microturret, 7.70", {.chipinfo = chip({{11, 'K'}, {16, 'X'}})}, v(7, 70), -16,
     "microturret(18X) version must >= 78 \n\n"},
    {"sensor before PHY", {.sensor = "imx415\n", .mem = "phy2=0x1C"}, v(7, 50), -16,
     "imx415 Sensor version must >= 72\n"},
    {"new flash before sensor", {.flashtype = "MX35LF1G24AD", .sensor = "imx415\n"}, v(7, 50), -15,
     "new flash, date[2021, 9, 27], version must >= XX.7.0.77-r7"},
    {"platform before new flash", {.flashtype = "MX35LF1G24AD", .fs1 = 42}, v(7, 50), -15,
     "CPU not match firmware, update exit.\n"},
};

} // namespace

// Takes the parameter through WithParamInterface, because the fixture it extends already derives
// from testing::Test and must not bring in that base twice.
class AcceptanceRule : public AcceptanceTest, public testing::WithParamInterface<RuleCase> {};

TEST_P(AcceptanceRule, RefusesOrPasses)
{
    const RuleCase& c = GetParam();
    SimUnit unit;
    set_up(env, unit, c.unit, c.image);
    Outcome o = check(env, unit.path("/dev/shm/updateFM.bin"));
    EXPECT_EQ(o.result, c.result);
    if (c.result == 0) {
        EXPECT_EQ(o.err, "");
    } else {
        EXPECT_EQ(o.message, c.message);
        expect_refusal_ending(o.message);
        // perror: the buffer, a colon, a blank, the error text, one newline.
        EXPECT_EQ(o.err.substr(0, o.message.size() + 2), o.message + ": ");
        EXPECT_EQ(o.err.find('\n', o.message.size() + 2), o.err.size() - 1) << o.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, AcceptanceRule, testing::ValuesIn(rule_cases),
                         [](const testing::TestParamInfo<RuleCase>& info) {
                             // GoogleTest takes letters, digits and underscores in these names.
                             // "imx327 7.65" becomes imx327_7_65. Two rows that differ in
                             // punctuation alone would get the same name, which GoogleTest
                             // rejects.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

TEST_F(AcceptanceTest, ImageThatCannotBeReadIsRefused)
{
    SimUnit unit;
    set_up(env, unit, {}, {});
    Outcome missing = check(env, unit.path("/dev/shm/none.bin"));
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.message, "open output imager!\n");
    EXPECT_EQ(missing.err, "open output imager!\n: No such file or directory\n");
    EXPECT_EQ(missing.out, "");

    std::string full = unit.read_file("/dev/shm/updateFM.bin");
    unit.write_file("/dev/shm/short.bin", full.substr(0, 2047));
    Outcome short_image = check(env, unit.path("/dev/shm/short.bin"));
    EXPECT_EQ(short_image.result, -1);
    EXPECT_EQ(short_image.message, "read output imager\n");
    EXPECT_EQ(short_image.out, "");

    // A directory by its path is not opened; its descriptor opens but does
    // not read.
    Outcome directory = check(env, unit.path("/dev/shm"));
    EXPECT_EQ(directory.result, -1);
    EXPECT_EQ(directory.message, "open output imager!\n");
    std::array<char, 256> message{};
    const ImageSource opened(UniqueFd(::open(unit.path("/dev/shm").c_str(), O_RDONLY | O_CLOEXEC)),
                             unit.path("/dev/shm").c_str());
    Captured read = capture_output([&] { return UPFW_check_hardware(env, opened, message); });
    EXPECT_EQ(read.result, -1);
    EXPECT_STREQ(message.data(), "read output imager\n");
}

// Only the header is read: anything after it does not matter.
TEST_F(AcceptanceTest, AcceptedRunPrintsWhatItFound)
{
    SimUnit unit;
    set_up(env, unit, {.flashtype = "MX35LF1G24AD"}, {.a = 43, .b = 7, .d = 79, .ai = 0x8000000000000001ull});
    std::string image = unit.read_file("/dev/shm/updateFM.bin");
    unit.write_file("/dev/shm/updateFM.bin", image + std::string(5000, 'x'));
    Outcome o = check(env, unit.path("/dev/shm/updateFM.bin"));
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "\n$$$$$$ ai_val=-9223372036854775807 \n\n"
                     "version = 43.7.0.79\n"
                     "\n$$$$$$ product=TKC64H2701SA100E0110N00040000000 \n\n"
                     "====ai_upfw_val=-9223372036854775807======\n"
                     "====update=chipinfo=TKC64H2701SA100E0110N00040000000======\n"
                     "==date:2021, 9, 27==\n"
                     "========= old phy 8035 ======== \n");
}

// A rule that refuses ends the check before later probes run.
TEST_F(AcceptanceTest, ProbesRunOnlyWhenTheirRuleIsReached)
{
    SimUnit unit;
    set_up(env, unit, {.sensor = "imx415\n", .mem = "phy2=0x1C"}, v(7, 50));
    Outcome o = check(env, unit.path("/dev/shm/updateFM.bin"));
    EXPECT_EQ(o.result, -16);
    EXPECT_EQ(o.out.find("phy"), std::string::npos) << o.out;
}

TEST_F(AcceptanceTest, AiCodeRefresh)
{
    struct Case {
        const char* name;
        char digit19;
        const char* code;
        std::vector<const char*> libs{};
        const char* new_code;
        bool stored;
    } cases[] = {
        {"20 becomes 1C", '4', "20", {}, "1C", true},
        {"30 becomes 1B", '4', "30", {}, "1B", true},
        {"00 with libvinlpr", '4', "00",
         {"/opt/app/libs/libvinlpr.so", "/opt/app/libs/libfocus_reclp_lib.so"}, "1C", true},
        {"00 with liblprsdk", '4', "00",
         {"/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651", "/opt/app/libs/libfocus_reclp_lib.so"}, "1B", true},
        {"00 with libfocus", '4', "00", {"/opt/app/libs/libfocus_reclp_lib.so"}, "10", true},
        {"00 without libraries", '4', "00", {}, "00", false},
        {"other code", '4', "2A", {"/opt/app/libs/libvinlpr.so"}, "2A", false},
        {"digit 5 has bit 2", '5', "20", {}, "1C", true},
        {"digit 7 has bit 2", '7', "30", {}, "1B", true},
        {"digit 8 lacks bit 2: stored as is", '8', "20", {}, "20", true},
        {"digit 0 lacks bit 2: stored as is", '0', "00", {"/opt/app/libs/libvinlpr.so"}, "00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit;
        load_env(env, unit, {{"chipinfo", "old"}});
        for (const char* lib : c.libs)
            unit.write_file(lib, "");
        std::string before = chip({{2, 'D'}, {19, c.digit19}, {26, c.code[0]}, {27, c.code[1]}});
        std::string after = chip({{2, 'D'}, {19, c.digit19}, {26, c.new_code[0]}, {27, c.new_code[1]}});
        std::array<char, 64> chipinfo{};
        std::memcpy(chipinfo.data(), before.data(), before.size());
        Captured refresh = capture_output([&] {
            ai_refresh_chipinfo(env, chipinfo);
            return 0;
        });
        EXPECT_EQ(chipinfo.data(), after);
        EXPECT_EQ(env_value(env, "chipinfo"), c.stored ? after : "old");
        EXPECT_EQ(refresh.out, c.stored ? "====update=chipinfo=" + after + "======\n" : "");
        renew_env();
    }
}

// An existence test: a library that cannot be read still counts.
TEST_F(AcceptanceTest, DerivedAiCodeIsStoredAndDemandedOfTheImage)
{
    SimUnit unit;
    set_up(env, unit, {.chipinfo = chip({{19, '4'}}), .libs = {"/opt/app/libs/libvinlpr.so"}}, {.ai = 0x01});
    chmod(unit.path("/opt/app/libs/libvinlpr.so").c_str(), 0);
    Outcome o = check(env, unit.path("/dev/shm/updateFM.bin"));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.message, "Firmware Update AI Failed!\n");
    std::string derived = chip({{19, '4'}, {26, '1'}, {27, 'C'}});
    EXPECT_EQ(env_value(env, "chipinfo"), derived);
    renew_env();

    // The next run starts from the stored code, library or not.
    unit.remove("/opt/app/libs/libvinlpr.so");
    ASSERT_EQ(env_load(env), 0);
    write_image(unit, "/dev/shm/updateFM.bin", make_version(43, 7, 0, 79), make_date(2021, 9, 27), 0x02);
    EXPECT_EQ(check(env, unit.path("/dev/shm/updateFM.bin")).result, 0);
    EXPECT_EQ(env_value(env, "chipinfo"), derived);
}

TEST_F(AcceptanceTest, ChipinfoFromTheEnvironmentIsUsedUnchanged)
{
    SimUnit unit;
    load_env(env, unit, {{"chipinfo", "TKC81"}});
    unit.write_file("/dev/i2c-3", "TKC64H2701SA100E0110N00040000000");
    unit.write_file("/dev/i2c-3.fail", "0");
    std::array<char, 64> chipinfo{};
    Captured got = capture_output([&] { return get_chipinfo(env, chipinfo); });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, ""); // the EEPROM was not touched
    EXPECT_EQ(std::string(chipinfo.data()), "TKC81");
    EXPECT_TRUE(std::all_of(chipinfo.begin() + 5, chipinfo.end(), [](char ch) { return ch == 0; }));

    // At most 32 characters are taken.
    env_set(env, "chipinfo", "TKC64H2701SA100E0110N00040000000EXTRA");
    std::array<char, 64> longer{};
    EXPECT_EQ(get_chipinfo(env, longer), 0);
    EXPECT_EQ(std::string(longer.data()), "TKC64H2701SA100E0110N00040000000");
}

TEST_F(AcceptanceTest, ChipinfoFromTheEepromIsStored)
{
    SimUnit unit;
    load_env(env, unit, {{"bootdelay", "1"}});
    const std::string code = "TKC81S46K2C0X1A0d0040000000010AB";
    unit.write_file("/dev/i2c-3", code + std::string(224, '\xFF'));
    std::array<char, 33> chipinfo{};
    Captured got = capture_output([&] { return get_chipinfo(env, chipinfo); });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(std::string(chipinfo.data()), code);
    EXPECT_EQ(env_value(env, "chipinfo"), code);

    // The next run reads it from the environment.
    renew_env();
    unit.remove("/dev/i2c-3");
    ASSERT_EQ(env_load(env), 0);
    std::array<char, 33> again{};
    EXPECT_EQ(get_chipinfo(env, again), 0);
    EXPECT_EQ(std::string(again.data()), code);
}

TEST_F(AcceptanceTest, ChipinfoFromTheEepromEndsAtANulByte)
{
    SimUnit unit;
    load_env(env, unit, {{"bootdelay", "1"}});
    unit.write_bytes("/dev/i2c-3", {'T', 'K', 'C', '8', 0, 'Z', 'Z'});
    std::array<char, 33> chipinfo{};
    EXPECT_EQ(get_chipinfo(env, chipinfo), 0);
    EXPECT_EQ(std::string(chipinfo.data()), "TKC8");
    EXPECT_EQ(env_value(env, "chipinfo"), "TKC8");
}

TEST_F(AcceptanceTest, UnreadableEepromGivesTheDefaultAndStoresNothing)
{
    struct Case {
        const char* name;
        bool bus;
        const char* out;
    } cases[] = {
        {"byte 17 fails", true, "dm2016 read addr 0x11 error. \n"},
        {"bus missing", false, "Unable to open i2c bus 3!!!\ndm2016 read addr 0x0 error. \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit;
        load_env(env, unit, {{"bootdelay", "1"}});
        if (c.bus) {
            unit.write_file("/dev/i2c-3", "TKC81S46K2C0X1A0d0040000000010AB");
            unit.write_file("/dev/i2c-3.fail", "17");
        }
        std::array<char, 33> chipinfo{};
        Captured got = capture_output([&] { return get_chipinfo(env, chipinfo); });
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(std::string(chipinfo.data()), "TKC64H2701SA100E0110N00040000000");
        EXPECT_EQ(env_value(env, "chipinfo"), "<unset>");
        renew_env();
    }
}

TEST_F(AcceptanceTest, ChipinfoNeedsRoomForTheCodeAndItsEnd)
{
    SimUnit unit;
    load_env(env, unit, {{"chipinfo", "TKC81"}});
    std::array<char, 32> small{};
    EXPECT_EQ(get_chipinfo(env, small), -1);
    EXPECT_EQ(get_chipinfo(env, {}), -1);
}

TEST_F(AcceptanceTest, SetChipinfo)
{
    SimUnit unit;
    load_env(env, unit, {{"bootdelay", "1"}});
    EXPECT_EQ(set_chipinfo(env, nullptr), -1);
    EXPECT_EQ(set_chipinfo(env, "TKC81"), 0);
    EXPECT_EQ(env_value(env, "chipinfo"), "TKC81");
}

// The EEPROM's code is the unit's identity even when it cannot be kept in
// the environment; the next run reads the EEPROM again.
TEST_F(AcceptanceTest, ChipinfoFromTheEepromIsUsedWhenItCannotBeStored)
{
    SimUnit unit;
    load_env(env, unit, {{"bootdelay", "1"}});
    for (int n : {1, 2})
        unit.write_file("/dev/mtd" + std::to_string(n) + ".geometry",
                        unit.read_file("/dev/mtd" + std::to_string(n) + ".geometry") + "erase_fail=0\n");
    const std::string code = "TKC81S46K2C0X1A0d0040000000010AB";
    unit.write_file("/dev/i2c-3", code);
    std::array<char, 33> chipinfo{};
    Captured got = capture_output([&] { return get_chipinfo(env, chipinfo); });
    EXPECT_EQ(got.result, 0);
    EXPECT_NE(got.err.find("Error: can't write fw_env to flash"), std::string::npos) << got.err;
    EXPECT_EQ(std::string(chipinfo.data()), code);
    EXPECT_EQ(read_env_copy(unit, 1).entries, std::vector<std::string>{"bootdelay=1"});
}

// The default stands in for an unreadable EEPROM only for the run at hand:
// the check does not store it, so a later run reads the EEPROM again.
TEST_F(AcceptanceTest, DefaultChipinfoIsNeverStored)
{
    SimUnit unit;
    set_up(env, unit, {.chipinfo = "", .eeprom = false}, {});
    Outcome o = check(env, unit.path("/dev/shm/updateFM.bin"));
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.out.find("====update=chipinfo=TKC64H2701SA100E0110N00040000000======\n"), std::string::npos);
    EXPECT_EQ(env_value(env, "chipinfo"), "<unset>");
    renew_env();

    const std::string code = chip({{11, 'S'}});
    unit.write_file("/dev/i2c-3", code);
    ASSERT_EQ(env_load(env), 0);
    write_image(unit, "/dev/shm/updateFM.bin", make_version(43, 7, 0, 72), make_date(2021, 9, 27), 0);
    o = check(env, unit.path("/dev/shm/updateFM.bin"));
    EXPECT_EQ(o.result, -16);
    EXPECT_EQ(o.message, "R67 mainboard can not support version < XX.7.0.73\n");
    EXPECT_EQ(env_value(env, "chipinfo"), code);
}
