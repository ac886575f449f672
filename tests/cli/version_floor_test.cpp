// The version floor /etc/upfw/min-version: -u and -a refuse an image whose
// kernel or root filesystem is older, before anything is written or placed.

#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// An exit status keeps only eight bits, so a result of -36 reaches the caller as 256 - 36 = 220.
constexpr int refused_status = 256 - 36;
const std::string refused_text = "version floor not met, image refused!\n";
// In the order result_log() returns them: the number line, then the message that also ends stderr.
const std::pair<std::string, std::string> refused_log = {"-36\n", refused_text};

// The release with its kernel and root filesystem at these versions, and
// an update program for -a to place.
UpgradeImageContents release_of(FirmwareVersion ker, FirmwareVersion fs)
{
    // Only the version entries of the two components change; their bytes stay those of
    // camera_release(), so the cases differ in version alone.
    UpgradeImageContents release = camera_release();
    release.versions[static_cast<int>(ImageKind::ker)] = ker;
    release.versions[static_cast<int>(ImageKind::fs)] = fs;
    release.with(ImageKind::cmd, pattern_bytes(700, 6), camera_release_version);
    return release;
}

// Each camera() call rebuilds the unit, so one test can loop over many cases; update() then runs
// the program on whatever camera() set up last.
struct FloorUnit : testing::Test {
    SimUnit unit;
    // Must stay below unit: members are initialised in declaration order, and this one calls
    // unit.path().
    std::string image_path = unit.path("/dev/shm/updateFM.bin");

    // A camera with `image` in place; a floor file holding `floor` unless
    // it is nullptr.
    void camera(const char* floor, const std::vector<std::uint8_t>& image)
    {
        // Comes first because expect_refused looks for files that must be absent, and an earlier
        // round of the same loop may have created them.
        unit.reset();
        add_camera(unit);
        unit.write_bytes("/dev/shm/updateFM.bin", image);
        // A null pointer means no file at all, while "" creates an empty one, which is refused as
        // unusable.
        if (floor)
            unit.write_file("/etc/upfw/min-version", floor);
    }
    void camera(const char* floor, FirmwareVersion ker = camera_release_version,
                FirmwareVersion fs = camera_release_version)
    {
        camera(floor, make_upgrade_image(release_of(ker, fs)).bytes);
    }
    RunResult update(std::vector<std::string> args) const
    {
        // args is a copy, so the program can go in front while expect_refused still finds the
        // action in its own args[0].
        args.insert(args.begin(), UPDATE_SIM);
        return run_program(args, {"SIM_TIME_SCALE=1000"});
    }
    // The leading :: is needed: inside the class the plain name finds this member, which takes no
    // argument.
    std::pair<std::string, std::string> result_log() const { return ::result_log(unit); }
    // Refused by the floor for `why`, with nothing written or placed.
    void expect_refused(const std::vector<std::string>& args, const std::string& why) const
    {
        const RunResult r = update(args);
        EXPECT_EQ(r.status, refused_status) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        // Compared whole: the reason must be the single line before the refusal, so any further
        // message on stderr fails the case.
        EXPECT_EQ(r.err, why + refused_text) << args[0];
        EXPECT_EQ(result_log(), refused_log) << args[0];
        // The log must not exist, not merely be empty.
        EXPECT_FALSE(unit.exists("/flash.log")) << args[0];
        EXPECT_FALSE(unit.exists("/mnt/nand/doz2/DOZ_config.bin")) << args[0];
        EXPECT_FALSE(unit.exists("/dev/shm/update")) << args[0];
    }
};

// The versions are passed as text, so each case spells out the dotted form it expects instead of
// relying on a formatter.
std::string below(const char* kind, const char* version, const char* floor)
{
    return std::string("The image's ") + kind + " version " + version + " is below this unit's version floor " +
           floor + "\n";
}

std::string unusable(const std::string& why)
{
    return "The version floor /etc/upfw/min-version cannot be used (" + why + "): every image is refused\n";
}

} // namespace

TEST_F(FloorUnit, AnOlderKernelOrFilesystemIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* floor;
        FirmwareVersion ker, fs;
        std::string why;
    };
    const Case cases[] = {
        {"43.7.0.81\n", camera_release_version, camera_release_version, below("ker", "43.7.0.80", "43.7.0.81")},
        {"43.7.0.80\n", make_version(43, 7, 0, 79), camera_release_version, below("ker", "43.7.0.79", "43.7.0.80")},
        {"43.7.0.80", camera_release_version, make_version(43, 7, 0, 79), below("fs", "43.7.0.79", "43.7.0.80")},
        // As unsigned 32-bit numbers: the platform number weighs most.
        {"44.0.0.0\n", make_version(43, 255, 255, 255), make_version(43, 255, 255, 255),
         below("ker", "43.255.255.255", "44.0.0.0")},
    };
    for (const Case& c : cases) {
        for (const char* action : {"-u", "-a"}) {
            SCOPED_TRACE(std::string(c.floor) + " " + action);
            camera(c.floor, c.ker, c.fs);
            expect_refused({action, image_path}, c.why);
        }
    }
}

TEST_F(FloorUnit, AtOrAboveTheFloorTheImageInstalls)
{
    // Each part compared as a number: 80 is above 9.
    for (const char* floor : {"43.7.0.80\n", "43.7.0.9\n", "0.0.0.0\n", "43.7.0.80"}) {
        SCOPED_TRACE(floor);
        camera(floor);
        const RunResult r = update({"-u", image_path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(result_log(), std::make_pair(std::string("0\n"), std::string("update success!\n")));
        EXPECT_EQ(r.err.find("floor"), std::string::npos) << r.err;
    }
}

TEST_F(FloorUnit, AFloorFileThatCannotBeUsedRefusesEveryImage)
{
    struct Case {
        const char* floor;
        std::string why;
    };
    const std::string malformed = "it is not one line a.b.c.d";
    const Case cases[] = {
        {"", "it is empty"},
        {"\n", "it is empty"},
        {"43.7.0\n", malformed},
        {"43.7.0.256\n", malformed},
        {"43.7.0.0080\n", malformed},
        {"43.7.0.80\n43.7.0.80\n", malformed},
        {"43.7.0.80\n\n", malformed},
        {" 43.7.0.80\n", malformed},
        {"43.7.0.80 \n", malformed},
        {"43.7.0.80\r\n", malformed},
        {"43.7..80\n", malformed},
        {"v43.7.0.80\n", malformed},
        {"43.7.0.80.1\n", malformed},
        {"43.7.0.80                                \n", malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.floor + "\"");
        // An image far above any floor.
        camera(c.floor, make_version(255, 255, 255, 255), make_version(255, 255, 255, 255));
        expect_refused({"-u", image_path}, unusable(c.why));
    }
    camera(nullptr);
    unit.make_dir("/etc/upfw/min-version");
    expect_refused({"-a", image_path}, unusable("it is a directory, not a regular file"));
}

// The floor applies after the signature check, which tells a genuine
// release from one whose header was rewritten.
TEST_F(FloorUnit, SignedImagesMeetTheFloorToo)
{
    // The same key signs the image and is installed on the unit, and both runs use the same signed
    // bytes, so the floor alone decides between refusal and success.
    const TestKey key;
    const std::vector<std::uint8_t> image = key.sign(make_upgrade_image(release_of(camera_release_version,
                                                                                   camera_release_version)).bytes);
    camera("43.7.0.81\n", image);
    // Has to follow camera(), which resets the unit.
    key.install_on(unit);
    expect_refused({"-u", image_path}, below("ker", "43.7.0.80", "43.7.0.81"));

    camera("43.7.0.80\n", image);
    key.install_on(unit);
    const RunResult r = update({"-u", image_path});
    EXPECT_EQ(r.status, 0) << r.err;
}

// An unusable floor makes -u and -a fail, but these two only report it and still exit with 0.
TEST_F(FloorUnit, VersionsAndShowTellTheFloor)
{
    struct Case {
        const char* floor;
        std::string line; // empty: none
    };
    const Case cases[] = {
        {nullptr, ""},
        {"43.7.0.81\n", "version floor = 43.7.0.81\n"},
        {"43.7.0\n",
         "version floor = /etc/upfw/min-version cannot be used (it is not one line a.b.c.d): every image is refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.floor ? c.floor : "no file");
        camera(c.floor);
        const RunResult v = update({"-v"});
        EXPECT_EQ(v.status, 0);
        const RunResult show = update({"--show"});
        EXPECT_EQ(show.status, 0);
        if (c.line.empty()) {
            EXPECT_EQ(v.out.find("floor"), std::string::npos) << v.out;
            EXPECT_EQ(show.out.find("floor"), std::string::npos) << show.out;
            continue;
        }
        // Without this stop, a shorter output would make the unsigned subtraction below wrap round
        // and substr throw.
        ASSERT_GE(v.out.size(), c.line.size());
        EXPECT_EQ(v.out.substr(v.out.size() - c.line.size()), c.line);
        // The newline in front ties the match to the start of a line; c.line ends in one itself,
        // so the next makes the blank line before "More details:".
        EXPECT_NE(show.out.find("\n" + c.line + "\nMore details:\n"), std::string::npos) << show.out;
    }
}

// -l shows any image; the floor is no business of it.
TEST_F(FloorUnit, ListingIgnoresTheFloor)
{
    camera("255.0.0.0\n");
    const RunResult r = update({"-l", image_path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(result_log().first, "(none)");
}
