#include "update/acceptance/acceptance.h"

#include "common/firmware_version.h"
#include "platform/unit_path.h"
#include "update/acceptance/chipinfo.h"
#include "update/acceptance/phy_probe.h"
#include "update/acceptance/sensor_codec.h"
#include "update/bootenv/boot_env.h"
#include "update/flash/partition_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Which units a rule looks at.
enum class Applies {
    always,
    new_flash,      // flashtype is the new NAND part
    sensor,         // the fitted sensor is the rule's
    phy_new,        // the new 8211 PHY is fitted
    codec_external, // the external 8822 codec is fitted
    dm2016_absent,  // the EEPROM does not answer
    chipinfo,       // the chipinfo characters match the rule's
};

// Which image versions a rule refuses, with N its threshold.
enum class Refusal {
    step,          // decided by the check's own step (rules 1 to 5)
    below,         // b < 7, or b = 7 and d < N
    parts_below,   // b < 7, or d < N, whatever b is
    d_below,       // d < N
    d_equal,       // b = 7 and d = N
    new_flash,     // below 77, or exactly 77 built before April 2021
};

struct ChipChar {
    int position = -1; // -1: unused
    const char* any_of = "";
};

struct Rule {
    Applies applies = Applies::always;
    SensorKind sensor = SensorKind::none;
    std::array<ChipChar, 4> chip{};
    Refusal refusal = Refusal::step;
    unsigned threshold = 0;
    const char* message = "";
    int result = 0;
};

constexpr Rule step_rule(const char* message, int result)
{
    return {.message = message, .result = result};
}

constexpr Rule unit_rule(Applies applies, Refusal refusal, unsigned threshold, const char* message)
{
    return {.applies = applies, .refusal = refusal, .threshold = threshold, .message = message, .result = -16};
}

constexpr Rule sensor_rule(SensorKind sensor, unsigned threshold, const char* message)
{
    return {.applies = Applies::sensor, .sensor = sensor, .refusal = Refusal::parts_below,
            .threshold = threshold, .message = message, .result = -16};
}

constexpr Rule chip_rule(std::array<ChipChar, 4> chip, Refusal refusal, unsigned threshold, const char* message)
{
    return {.applies = Applies::chipinfo, .chip = chip, .refusal = refusal, .threshold = threshold,
            .message = message, .result = -16};
}

// Applied in this order; the first refusal ends the check.
constexpr std::array<Rule, 25> rules = {{
    /* 1 */ step_rule("open output imager!", -1),
    /* 2 */ step_rule("read output imager", -1),
    /* 3 */ step_rule("Can't read chipinfo.", -19),
    /* 4 */ step_rule("Firmware Update AI Failed!", -1),
    /* 5 */ step_rule("CPU not match firmware, update exit.", -15),
    /* 6 */ {.applies = Applies::new_flash, .refusal = Refusal::new_flash, .threshold = 77,
             .message = "new flash, date[%d, %d, %d], version must >= XX.7.0.77-r7", .result = -15},
    /* 7 */ sensor_rule(SensorKind::imx327, 65, "imx327 Sensor version must >= 65"),
    /* 8 */ sensor_rule(SensorKind::imx334, 66, "imx334 Sensor version must >= 66 \n"),
    /* 9 */ sensor_rule(SensorKind::imx385, 72, "imx385 Sensor version must >= 72"),
    /* 10 */ sensor_rule(SensorKind::imx385_lvds, 71, "imx385_lvds Sensor version must >= 71"),
    /* 11 */ sensor_rule(SensorKind::imx415, 72, "imx415 Sensor version must >= 72"),
    /* 12 */ unit_rule(Applies::phy_new, Refusal::d_below, 58, "PHY_8211  version must >= 58"),
    /* 13 */ unit_rule(Applies::codec_external, Refusal::d_below, 58, "external codec 8822  version must >= 58"),
    /* 14 */ unit_rule(Applies::dm2016_absent, Refusal::below, 63, "Can't find dm2016, version must >= XX.7.0.63."),
    /* 15 */ chip_rule({{{11, "K"}}}, Refusal::below, 66, "ORB_VRC can not support version < XX.7.0.66"),
    /* 16 */ chip_rule({{{11, "O"}}}, Refusal::below, 68, "R61 mainboard can not support version < XX.7.0.68"),
    /* 17 */ chip_rule({{{11, "Q"}}}, Refusal::below, 71, "vkt3.1 can not support version < XX.7.0.71"),
    /* 18 */ chip_rule({{{11, "S"}}}, Refusal::below, 73, "R67 mainboard can not support version < XX.7.0.73"),
    /* 19 */ chip_rule({{{16, "de"}}}, Refusal::below, 73, "new lens(3.2~10.5mm) can not support version < XX.7.0.73"),
    /* 20 */ chip_rule({{{6, "3"}, {7, "8"}, {13, "0"}}}, Refusal::below, 73,
                       "new drv gyrodomecan not support version < XX.7.0.73"),
    /* 21 */ chip_rule({{{3, "8"}, {4, "1"}, {6, "4"}, {7, "6"}}}, Refusal::below, 70,
                       "TK-C8146 can not support version < XX.7.0.70"),
    /* 22 */ chip_rule({{{3, "8"}, {4, "1"}, {6, "5"}, {7, "2"}}}, Refusal::below, 70,
                       "TK-C8152 can not support version < XX.7.0.70"),
    /* 23 */ chip_rule({{{6, "2"}, {7, "7"}, {13, "2"}}}, Refusal::below, 72,
                       "NewSlimBoxCamV2 can not support version < XX.7.0.72"),
    /* 24 */ chip_rule({{{16, "5WSYZ"}}}, Refusal::d_equal, 75, "AF lens(10X/16X/25X/32X/40X) can not use version 75"),
    /* 25 */ chip_rule({{{16, "X"}}}, Refusal::parts_below, 78, "microturret(18X) version must >= 78 \n"),
}};

constexpr const Rule& rule(int number)
{
    return rules[number - 1];
}

constexpr const char* new_flash_type = "MX35LF1G24AD";
constexpr unsigned required_b = 7;

// A position beyond the buffer reads as the end of the text.
char char_at(std::span<const char> chipinfo, int position)
{
    return static_cast<std::size_t>(position) < chipinfo.size() ? chipinfo[position] : '\0';
}

bool chip_matches(const Rule& r, std::span<const char> chipinfo)
{
    for (const ChipChar& c : r.chip) {
        if (c.position < 0)
            continue;
        char ch = char_at(chipinfo, c.position);
        if (ch == '\0' || !std::strchr(c.any_of, ch))
            return false;
    }
    return true;
}

bool built_before_april_2021(DateParts date)
{
    return date.year < 2021 || (date.year == 2021 && date.month <= 3);
}

bool refuses(const Rule& r, VersionParts v, DateParts date)
{
    unsigned n = r.threshold;
    switch (r.refusal) {
    case Refusal::step:
        return false;
    case Refusal::below:
        return v.b < required_b || (v.b == required_b && v.d < n);
    case Refusal::parts_below:
        return v.b < required_b || v.d < n;
    case Refusal::d_below:
        return v.d < n;
    case Refusal::d_equal:
        return v.b == required_b && v.d == n;
    case Refusal::new_flash:
        return v.b < required_b ||
               (v.b == required_b && (v.d < n || (v.d == n && built_before_april_2021(date))));
    }
    return false;
}

// The unit's probes, each run when the first rule that needs it is reached.
class UnitProbes {
public:
    UnitProbes(const BootEnv& env, std::span<const char> chipinfo) : env_(env), chipinfo_(chipinfo) {}

    bool applies(const Rule& r, DateParts date)
    {
        switch (r.applies) {
        case Applies::always:
            return true;
        case Applies::new_flash: {
            // The build date is shown whenever the rule is applied.
            const char* flashtype = env_get(env_, "flashtype");
            if (!flashtype || std::strcmp(flashtype, new_flash_type) != 0)
                return false;
            std::printf("==date:%d, %d, %d==\n", int(date.year), int(date.month), int(date.day));
            return true;
        }
        case Applies::sensor:
            if (!sensor_read_) {
                sensor_ = read_sensor_kind();
                sensor_read_ = true;
            }
            return sensor_ == r.sensor;
        case Applies::phy_new:
            return read_phy_kind() == PhyKind::new_8211;
        case Applies::codec_external:
            return read_codec_external();
        case Applies::dm2016_absent:
            return dm2016_is_present() == 0;
        case Applies::chipinfo:
            return chip_matches(r, chipinfo_);
        }
        return false;
    }

private:
    const BootEnv& env_;
    std::span<const char> chipinfo_;
    SensorKind sensor_ = SensorKind::none;
    bool sensor_read_ = false;
};

// The message goes to the caller's buffer and, through perror, to stderr.
int refuse(const Rule& r, std::span<char, 256> message, DateParts date = {})
{
    if (r.refusal == Refusal::new_flash)
        std::snprintf(message.data(), message.size(), r.message, int(date.year), int(date.month), int(date.day));
    else
        std::snprintf(message.data(), message.size(), "%s\n", r.message);
    std::perror(message.data());
    return r.result;
}

// 0, or the number of the rule that refuses: 1 when the image did not
// open, 2 when its header did not arrive whole.
int read_header(const ImageSource& image, RawImageHeader& raw)
{
    // The refusal is reported with the error of the read that failed.
    if (!image.opened()) {
        errno = image.open_error();
        return 1;
    }
    if (!image.header_whole()) {
        errno = image.header_error();
        return 2;
    }
    std::copy(image.raw_header().begin(), image.raw_header().end(), raw.begin());
    return 0;
}

// The platform number stored in a root filesystem's record; 0 when missing.
unsigned installed_platform(const BootEnv& env, const char* partition)
{
    FirmwareRecord record;
    if (const char* text = env_get(env, partition))
        parse_firmware_record(text, record);
    return split_version(record.version).a;
}

struct AiCode {
    const char* code;
    int bit;
};

constexpr std::array<AiCode, 6> ai_codes = {{{"10", 0}, {"1C", 1}, {"1B", 2}, {"1A", 3}, {"2A", 5}, {"2B", 6}}};

// Where the chipinfo allows it, an unset or generic code is derived from
// what is installed; the first matching row wins.
struct AiRefresh {
    const char* from;
    const char* library; // nullptr: no condition
    const char* to;
};

constexpr std::array<AiRefresh, 5> ai_refreshes = {{
    {"20", nullptr, "1C"},
    {"30", nullptr, "1B"},
    {"00", "/opt/app/libs/libvinlpr.so", "1C"},
    {"00", "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651", "1B"},
    {"00", "/opt/app/libs/libfocus_reclp_lib.so", "10"},
}};

constexpr int ai_code_position = 26;
constexpr int ai_digit_position = 19;
constexpr int ai_derivable_bit = 4;

bool ai_code_is(std::span<const char> chipinfo, const char* code)
{
    return char_at(chipinfo, ai_code_position) == code[0] && char_at(chipinfo, ai_code_position + 1) == code[1];
}

bool installed(const char* library)
{
    platform::UnitPath p = platform::unit_path(library);
    return ::access(p.c_str(), F_OK) == 0;
}

// The built-in default stands in for an EEPROM that could not be read; kept
// in the environment it would hide the unit's real code for good, so it is
// never stored. Any other code the environment holds already is stored again
// unchanged.
void store_chipinfo(BootEnv& env, std::span<char> chipinfo)
{
    if (std::strcmp(chipinfo.data(), chipinfo_default) != 0)
        set_chipinfo(env, chipinfo.data());
    std::printf("====update=chipinfo=%s======\n", chipinfo.data());
}

} // namespace

void ai_refresh_chipinfo(BootEnv& env, std::span<char> chipinfo)
{
    if (chipinfo.size() <= chipinfo_length)
        return;
    int digit = static_cast<unsigned char>(chipinfo[ai_digit_position]) - '0';
    if (!(digit & ai_derivable_bit)) {
        store_chipinfo(env, chipinfo);
        return;
    }
    for (const AiRefresh& r : ai_refreshes) {
        if (!ai_code_is(chipinfo, r.from) || (r.library && !installed(r.library)))
            continue;
        chipinfo[ai_code_position] = r.to[0];
        chipinfo[ai_code_position + 1] = r.to[1];
        store_chipinfo(env, chipinfo);
        return;
    }
}

int ai_check_firmware(BootEnv& env, const ImageHeader& header, std::span<char> chipinfo)
{
    std::printf("====ai_upfw_val=%lld======\n", static_cast<long long>(header.ai_upfw_val));
    ai_refresh_chipinfo(env, chipinfo);
    for (const AiCode& c : ai_codes) {
        if (ai_code_is(chipinfo, c.code))
            return (header.ai_upfw_val >> c.bit) & 1 ? 0 : -1;
    }
    return 0;
}

int UPFW_check_hardware(BootEnv& env, const ImageSource& image, std::span<char, 256> message)
{
    RawImageHeader raw{};
    if (int refused = read_header(image, raw))
        return refuse(rule(refused), message);
    ImageHeader header = decode_image_header(raw);
    const ImageEntry& fs = header.entry(ImageKind::fs);
    VersionParts v = split_version(fs.version);
    DateParts date = split_date(fs.date);
    std::printf("\n$$$$$$ ai_val=%lld \n\n", static_cast<long long>(header.ai_upfw_val));
    std::printf("version = %s\n", version_text(fs.version).c_str());

    std::array<char, 64> chipinfo{};
    if (get_chipinfo(env, chipinfo) != 0)
        return refuse(rule(3), message);
    std::printf("\n$$$$$$ product=%s \n\n", chipinfo.data());

    if (ai_check_firmware(env, header, chipinfo) != 0)
        return refuse(rule(4), message);

    // The rules below judge the root filesystem's version: an image that
    // carries neither bytes nor a version for one is the update run's
    // refusal (-10), not a platform mismatch.
    if (!fs.present() && fs.version == 0)
        return 0;
    if (installed_platform(env, "fs1") != v.a && installed_platform(env, "fs2") != v.a)
        return refuse(rule(5), message);

    UnitProbes probes(env, chipinfo);
    for (int number = 6; number <= static_cast<int>(rules.size()); ++number) {
        const Rule& r = rule(number);
        if (probes.applies(r, date) && refuses(r, v, date))
            return refuse(r, message, date);
    }
    return 0;
}
