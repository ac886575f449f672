/*
 * Runs the hardware probes of the acceptance step against files of a simulated unit: the EEPROM on
 * i2c bus 3, the network PHY behind /dev/mem, and the sensor and codec type files. Most tests
 * place a text that selects a device's behaviour, call the probe, and compare its result and,
 * where it prints, its exact output. The fixture speeds up the simulated clock, while the last
 * test does without it to measure the real waiting time.
 */
#include "tests/support/capture_output.h"
#include "tests/support/sim_unit.h"
#include "update/acceptance/chipinfo.h"
#include "update/acceptance/phy_probe.h"
#include "update/acceptance/sensor_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The MDIO polls sleep for real; the simulated clock runs them fast.
class ProbeTest : public testing::Test {
protected:
    // Set before the test body runs and removed afterwards, so tests outside this fixture keep the
    // real time scale.
    ProbeTest() { setenv("SIM_TIME_SCALE", "1000000", 1); }
    ~ProbeTest() override { unsetenv("SIM_TIME_SCALE"); }

    // Puts text into a file of the unit, or takes the file away (nullptr).
    void place(const char* path, const char* text)
    {
        // Removing first means that nullptr leaves no file behind from the previous case.
        unit.remove(path);
        if (text)
            unit.write_file(path, text);
    }

    // googletest makes a new fixture object for each test, so no files carry over from one test to
    // the next.
    SimUnit unit;
};

std::string eeprom_text(std::string_view chipinfo)
{
    // Padded to 256 bytes with 0xFF, so addresses behind the text still answer.
    std::string bytes(chipinfo);
    bytes.resize(256, '\xFF');
    return bytes;
}

} // namespace

TEST_F(ProbeTest, EepromBytesAreReadOneAddressAtATime)
{
    unit.write_file("/dev/i2c-3", eeprom_text("TKC81S46K2C0X1A0d0040000000010AB"));
    int fd = dm2016_open();
    ASSERT_GE(fd, 0);
    std::array<std::uint8_t, 8> buf{};
    // Offset 3 skips "TKC", and the five bytes from there are "81S46". The log below accordingly
    // shows reads of addresses 3 to 7.
    EXPECT_EQ(read_dm2016_eeprom(fd, 3, 5, buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 5), "81S46");
    EXPECT_EQ(buf[5], 0); // nothing beyond count
    dm2016_close(fd);
    // Addressed to the chip once, widths chosen per read, one byte a transfer.
    EXPECT_EQ(unit.read_file("/dev/i2c-3.log"), "ioctl 0x0703 0xa0\n"
                                                 "ioctl 0x0709 0x00\n"
                                                 "ioctl 0x070a 0x00\n"
                                                 "read 0x03\nread 0x04\nread 0x05\nread 0x06\nread 0x07\n");
}

TEST_F(ProbeTest, EepromReadFailureNamesTheAddressAndGivesTheTransferResult)
{
    unit.write_file("/dev/i2c-3", eeprom_text("TKC64H2701SA100E0110N00040000000"));
    // The failing address is given in decimal, and the message prints it in hexadecimal: 17 is
    // 0x11.
    unit.write_file("/dev/i2c-3.fail", "17\n");
    int fd = dm2016_open();
    ASSERT_GE(fd, 0);
    std::array<std::uint8_t, 32> buf{};
    Captured read = capture_output([&] { return read_dm2016_eeprom(fd, 0, 32, buf); });
    EXPECT_EQ(read.out, "dm2016 read addr 0x11 error. \n");
    EXPECT_EQ(read.result, -1);
    dm2016_close(fd);
}

TEST_F(ProbeTest, EepromReadWithoutRoomForTheBytesIsRefused)
{
    unit.write_file("/dev/i2c-3", eeprom_text("X"));
    int fd = dm2016_open();
    std::array<std::uint8_t, 4> buf{};
    // The count is checked against the size of the buffer: five bytes do not fit in four, nor one
    // in an empty span.
    EXPECT_EQ(read_dm2016_eeprom(fd, 0, 5, buf), -1);
    EXPECT_EQ(read_dm2016_eeprom(fd, 0, 1, {}), -1);
    dm2016_close(fd);
}

// Presence hangs on byte 0 alone: a failure at address 5 still counts as present and prints
// nothing.
TEST_F(ProbeTest, EepromPresence)
{
    struct Case {
        const char* name;
        bool bus;
        const char* fail;
        int present;
        const char* out;
    } cases[] = {
        {"answers", true, nullptr, 1, ""},
        {"byte 0 unreadable", true, "0", 0, "dm2016 read addr 0x0 error. \n"},
        {"later byte unreadable", true, "5", 1, ""},
        {"bus missing", false, nullptr, 0, "Unable to open i2c bus 3!!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are cleared for each case, otherwise a failure set by one would carry over
        // into the next.
        unit.remove("/dev/i2c-3");
        unit.remove("/dev/i2c-3.fail");
        if (c.bus)
            unit.write_file("/dev/i2c-3", eeprom_text("TK"));
        if (c.fail)
            unit.write_file("/dev/i2c-3.fail", c.fail);
        Captured present = capture_output(dm2016_is_present);
        EXPECT_EQ(present.result, c.present);
        EXPECT_EQ(present.out, c.out);
    }
}

// Identifiers 0 and 0x1C mean the new PHY, and the other values here the old one, including the -1
// of a failed open or mapping. A bus that is busy, stuck or failing reads as 0 and so ends up as
// the new PHY. The value may be written in decimal too: 28 is 0x1C.
TEST_F(ProbeTest, PhyClassification)
{
    struct Case {
        const char* mem; // nullptr: no /dev/mem
        int read;
        PhyKind kind;
        const char* out;
    } cases[] = {
        {"phy2=0", 0, PhyKind::new_8211, "============ get phy id = 0, use new phy 8211. \n"},
        {"phy2=0x1C", 0x1C, PhyKind::new_8211, "=========== new phy 8211 ======= \n"},
        {"phy2=28\n", 0x1C, PhyKind::new_8211, "=========== new phy 8211 ======= \n"},
        {"phy2=0x22", 0x22, PhyKind::old_8035, "========= old phy 8035 ======== \n"},
        {"phy2=0xFFFF", 0xFFFF, PhyKind::old_8035, "========= old phy 8035 ======== \n"},
        {nullptr, -1, PhyKind::old_8035, "Faile to open /dev/mem .\n========= old phy 8035 ======== \n"},
        {"mapfail", -1, PhyKind::old_8035,
         "mmap phyaddr 0x10050000 failed !\n========= old phy 8035 ======== \n"},
        {"busy", 0, PhyKind::new_8211,
         "\n ======== mdio not ready, use new phy 8211 ===== \n"
         "============ get phy id = 0, use new phy 8211. \n"},
        {"stuck", 0, PhyKind::new_8211, "============ get phy id = 0, use new phy 8211. \n"},
        {"readfail", 0, PhyKind::new_8211, "============ get phy id = 0, use new phy 8211. \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mem ? c.mem : "no /dev/mem");
        place("/dev/mem", c.mem);
        // The raw read is checked by itself first, its output ignored; the classification then
        // probes again, and that output is compared in full.
        EXPECT_EQ(capture_output([] { return phy_mdio_read(4, 2); }).result, c.read);
        // The captured call returns an int, so the kind is carried out through this variable.
        PhyKind kind{};
        Captured classified = capture_output([&] {
            kind = read_phy_kind();
            return 0;
        });
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(classified.out, c.out);
    }
}

TEST_F(ProbeTest, OnlyTheIdentifierRegisterOfPhy4Answers)
{
    unit.write_file("/dev/mem", "phy2=0x1C");
    // 0xFFFF is a value the classification takes for the old PHY, so asking the wrong address or
    // register would give a wrong kind rather than an error.
    EXPECT_EQ(phy_mdio_read(4, 3), 0xFFFF);
    EXPECT_EQ(phy_mdio_read(5, 2), 0xFFFF);
    EXPECT_EQ(phy_mdio_read(4, 2), 0x1C);
}

// The line end is optional for a full name. A shortened "imx3" and a bare line end both give
// imx327, whereas an empty file gives none, just like a missing one. Extra characters after a
// name, as in "imx385_lvdsX", are not accepted.
TEST_F(ProbeTest, SensorClassification)
{
    struct Case {
        const char* text; // nullptr: no file
        SensorKind kind;
    } cases[] = {
        {"imx385_lvds\n", SensorKind::imx385_lvds},
        {"imx385\n", SensorKind::imx385},
        {"imx385", SensorKind::imx385},
        {"imx327\n", SensorKind::imx327},
        {"imx334\n", SensorKind::imx334},
        {"imx415\n", SensorKind::imx415},
        {"imx3\n", SensorKind::imx327},
        {"\n", SensorKind::imx327},
        {"", SensorKind::none},
        {nullptr, SensorKind::none},
        {"imx999\n", SensorKind::none},
        {"imx385_lvdsX\n", SensorKind::none},
        // Only one block of 32 bytes is read.
        {"imx415\n                                  garbage", SensorKind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        place("/tmp/sensor_type", c.text);
        EXPECT_EQ(read_sensor_kind(), c.kind);
    }
}

// An empty file counts as external but a missing one does not. The shortened "codec_ext" is
// accepted, while the full name followed by a line end is not.
TEST_F(ProbeTest, CodecClassification)
{
    struct Case {
        const char* text; // nullptr: no file
        bool external;
    } cases[] = {
        {"codec_external_8822", true},
        {"codec_external_8822\n", false},
        {"", true},
        {"codec_ext", true},
        {"codec_internal", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        place("/tmp/codec_type", c.text);
        EXPECT_EQ(read_codec_external(), c.external);
    }
}

// Unscaled, a controller that never becomes idle is polled 999 times 100 us
// apart before the probe gives up.
TEST(PhyProbe, NotReadyWaitsTheFullPollTime)
{
    // The test has its own unit instead of the fixture, whose constructor would set the time
    // scale.
    SimUnit unit;
    unit.write_file("/dev/mem", "busy");
    unsetenv("SIM_TIME_SCALE");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(capture_output([] { return phy_mdio_read(4, 2); }).result, 0);
    // 999 waits of 100 us make 99.9 ms. Only the lower bound is checked, because sleeps can take
    // longer on a loaded host.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(999 * 100));
}
