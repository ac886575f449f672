// Files update reads by a path, as every kind of thing that can be found
// there: only a regular file (or a symbolic link to one) is read; anything
// else is refused in words that name it, and no run ever waits on it.

#include "tests/support/background_process.h"
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

enum class Kind { regular, fifo, symlink, dangling, directory, missing };

struct KindName {
    Kind kind;
    const char* name;
};
// A regular file and none come first: the others are compared with them.
constexpr KindName kinds[] = {
    {Kind::regular, "regular file"}, {Kind::missing, "missing"},     {Kind::fifo, "FIFO"},
    {Kind::symlink, "symbolic link"}, {Kind::dangling, "dangling link"}, {Kind::directory, "directory"},
};

// Puts `kind` at the unit's `path`; a regular file, and what a link names,
// holds `content`.
void plant(const SimUnit& unit, const std::string& path, Kind kind, const Bytes& content)
{
    const std::string real = path + ".real";
    switch (kind) {
    case Kind::regular:
        unit.write_bytes(path, content);
        break;
    case Kind::fifo:
        ASSERT_EQ(::mkfifo(unit.path(path).c_str(), 0666), 0);
        break;
    case Kind::symlink:
        unit.write_bytes(real, content);
        ASSERT_EQ(::symlink(unit.path(real).c_str(), unit.path(path).c_str()), 0);
        break;
    case Kind::dangling:
        ASSERT_EQ(::symlink(unit.path(path + ".gone").c_str(), unit.path(path).c_str()), 0);
        break;
    case Kind::directory:
        unit.make_dir(path);
        break;
    case Kind::missing:
        break;
    }
}

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

struct Outcome {
    RunResult run;
    std::pair<std::string, std::string> log;
    bool flash_touched = false;
};

// Runs update, killed after 20 seconds: a run that waits on a file shows
// as status 137. Whoever opens a FIFO at `fed` for reading gets `feed`, as
// a producer would hand it over.
Outcome run_update(const SimUnit& unit, std::vector<std::string> args, const std::string& fed = {},
                   const Bytes& feed = {})
{
    std::atomic<bool> done = false;
    std::thread producer([&] {
        if (fed.empty())
            return;
        int fd = -1;
        while (!done && fd < 0) {
            fd = ::open(unit.path(fed).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(10ms); // no reader (yet)
        }
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, 0);
        for (std::size_t at = 0; at < feed.size();) {
            const ssize_t n = ::write(fd, feed.data() + at, feed.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    args.insert(args.begin(), UPDATE_SIM);
    BackgroundProcess p(args, {"SIM_TIME_SCALE=1000"});
    Outcome o;
    o.run = p.wait(20s);
    done = true;
    producer.join();
    // The test reads the log only where it is a file: it would wait on a FIFO too.
    struct stat st;
    if (::stat(unit.path("/mnt/nand/upfw.log").c_str(), &st) != 0 || S_ISREG(st.st_mode))
        o.log = result_log(unit);
    o.flash_touched = unit.exists("/flash.log");
    return o;
}

constexpr int killed = 128 + 9;

struct OutsideFiles : testing::Test {
    SimUnit unit;
    const TestKey key;
    const Bytes release = make_upgrade_image(camera_release()).bytes;

    // A run that reads only part of what a producer feeds it ends the
    // producer's writes with EPIPE, not the test.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    void camera(const TestKey* trusted = nullptr)
    {
        unit.reset();
        add_camera(unit);
        if (trusted)
            trusted->install_on(unit);
    }
    static std::string refusal(const std::string& shown, const char* what)
    {
        return "Image " + shown + " is " + what +
               ", not a regular file: a stream is read from standard input only (update -u -)\n";
    }
};

} // namespace

// The image named on the command line: -u, -a and -l read it only when it
// is a regular file. A FIFO is never opened, however eagerly it is fed.
TEST_F(OutsideFiles, ImagePath)
{
    const std::string path = "/var/image.bin";
    for (const KindName& k : kinds) {
        for (const char* action : {"-u", "-a", "-l"}) {
            SCOPED_TRACE(std::string(k.name) + " " + action);
            camera();
            unit.make_dir("/var");
            plant(unit, path, k.kind, release);
            const std::string shown = unit.path(path);
            const Outcome o = run_update(unit, {action, shown}, k.kind == Kind::fifo ? path : "", release);
            ASSERT_NE(o.run.status, killed) << "the run waited on the file";
            const bool logs = std::string(action) != "-l";
            switch (k.kind) {
            case Kind::regular:
            case Kind::symlink:
                EXPECT_EQ(o.run.status, 0) << o.run.err;
                break;
            case Kind::fifo:
            case Kind::directory: {
                const std::string message = refusal(shown, k.kind == Kind::fifo ? "a FIFO" : "a directory");
                EXPECT_EQ(o.run.status, 255);
                EXPECT_EQ(o.run.err, message);
                EXPECT_EQ(o.log, logs ? std::make_pair(std::string("-1\n"), message)
                                      : std::make_pair(std::string("(none)"), std::string()));
                EXPECT_FALSE(o.flash_touched);
                break;
            }
            case Kind::dangling:
            case Kind::missing:
                EXPECT_EQ(o.run.status, 255);
                EXPECT_FALSE(o.flash_touched);
                break;
            }
        }
    }
}

// The default path lies in /dev/shm, which every user may write. On a unit
// with keys an unsigned image there is refused before anything is written,
// whatever it is: fed through a FIFO it is not read at all.
TEST_F(OutsideFiles, DefaultImagePathOnAUnitWithKeys)
{
    const std::string path = "/dev/shm/updateFM.bin";
    for (const KindName& k : kinds) {
        SCOPED_TRACE(k.name);
        camera(&key);
        plant(unit, path, k.kind, release);
        const Outcome o = run_update(unit, {"-u"}, k.kind == Kind::fifo ? path : "", release);
        ASSERT_NE(o.run.status, killed) << "the run waited on the file";
        EXPECT_FALSE(o.flash_touched) << unit.read_file("/flash.log");
        EXPECT_FALSE(unit.exists("/mnt/nand/doz2/DOZ_config.bin"));
        switch (k.kind) {
        case Kind::regular:
        case Kind::symlink:
            EXPECT_EQ(o.run.status, 256 - 30) << o.run.err;
            break;
        case Kind::fifo:
        case Kind::directory: {
            const std::string message = refusal(path, k.kind == Kind::fifo ? "a FIFO" : "a directory");
            EXPECT_EQ(o.run.status, 255);
            EXPECT_EQ(o.run.err, message);
            EXPECT_EQ(o.log, std::make_pair(std::string("-1\n"), message));
            break;
        }
        case Kind::dangling:
        case Kind::missing:
            EXPECT_EQ(o.run.status, 256 - 30) << o.run.err;
            break;
        }
    }
}

// A trusted key file: one that is not a regular file is not used, and said
// so; the unit still holds a key by its name, so it takes no image unsigned.
TEST_F(OutsideFiles, TrustedKeyFile)
{
    const std::string path = "/etc/upfw/keys/release.pub";
    const Bytes signed_release = key.sign(release);
    camera(&key);
    const Bytes key_text = bytes_of(unit.read_file(path));
    for (const KindName& k : kinds) {
        SCOPED_TRACE(k.name);
        camera();
        unit.make_dir("/etc/upfw/keys");
        plant(unit, path, k.kind, key_text);
        unit.write_bytes("/dev/shm/updateFM.bin", signed_release);
        const Outcome o = run_update(unit, {"-u"});
        ASSERT_NE(o.run.status, killed) << "the run waited on the file";
        const std::string not_trusted = "Image " + unit.path("/dev/shm/updateFM.bin") + " refused: signed by key " +
                                        key.id_text() + ", which this unit does not trust\n";
        switch (k.kind) {
        case Kind::regular:
        case Kind::symlink:
        case Kind::missing: // a unit without keys takes any image
            EXPECT_EQ(o.run.status, 0) << o.run.err;
            break;
        case Kind::fifo:
        case Kind::directory:
            EXPECT_EQ(o.run.status, 256 - 30);
            EXPECT_EQ(o.run.err, "Trusted key " + path + " is " + (k.kind == Kind::fifo ? "a FIFO" : "a directory") +
                                     ", not a regular file: not used\n" + not_trusted);
            EXPECT_EQ(o.log, std::make_pair(std::string("-30\n"), not_trusted));
            EXPECT_FALSE(o.flash_touched);
            break;
        case Kind::dangling:
            EXPECT_EQ(o.run.status, 256 - 30);
            EXPECT_EQ(o.run.err, not_trusted);
            EXPECT_FALSE(o.flash_touched);
            break;
        }
        // The key list of --status reads the same files.
        const Outcome status = run_update(unit, {"--status"});
        ASSERT_NE(status.run.status, killed) << "--status waited on the file";
        EXPECT_EQ(status.run.status, 0);
        const bool listed = k.kind == Kind::regular || k.kind == Kind::symlink;
        EXPECT_EQ(status.run.out.find("\"keys\":[\"" + key.id_text() + "\"]") != std::string::npos, listed)
            << status.run.out;
    }
}

// The version floor: one that is not a regular file refuses every image,
// as any floor file that cannot be used does; -v says why.
TEST_F(OutsideFiles, VersionFloor)
{
    const std::string path = "/etc/upfw/min-version";
    for (const KindName& k : kinds) {
        SCOPED_TRACE(k.name);
        camera();
        unit.make_dir("/etc/upfw");
        plant(unit, path, k.kind, bytes_of("43.7.0.90\n"));
        unit.write_bytes("/dev/shm/updateFM.bin", release);
        const Outcome o = run_update(unit, {"-u"});
        ASSERT_NE(o.run.status, killed) << "the run waited on the file";
        const Outcome shown = run_update(unit, {"-v"});
        ASSERT_NE(shown.run.status, killed) << "-v waited on the file";
        EXPECT_EQ(shown.run.status, 0);
        const std::string unusable = std::string("/etc/upfw/min-version cannot be used (it is ") +
                                     (k.kind == Kind::fifo ? "a FIFO" : "a directory") +
                                     ", not a regular file): every image is refused\n";
        switch (k.kind) {
        case Kind::regular:
        case Kind::symlink:
            EXPECT_EQ(o.run.status, 256 - 36);
            EXPECT_NE(o.run.err.find("is below this unit's version floor 43.7.0.90"), std::string::npos) << o.run.err;
            EXPECT_NE(shown.run.out.find("version floor = 43.7.0.90\n"), std::string::npos) << shown.run.out;
            break;
        case Kind::fifo:
        case Kind::directory:
            EXPECT_EQ(o.run.status, 256 - 36);
            EXPECT_EQ(o.run.err, "The version floor " + unusable + "version floor not met, image refused!\n");
            EXPECT_NE(shown.run.out.find("version floor = " + unusable), std::string::npos) << shown.run.out;
            break;
        case Kind::dangling:
        case Kind::missing:
            EXPECT_EQ(o.run.status, 0) << o.run.err;
            EXPECT_EQ(shown.run.out.find("version floor"), std::string::npos) << shown.run.out;
            break;
        }
        EXPECT_EQ(o.flash_touched, o.run.status == 0);
    }
}

namespace {

// A whole result log: the code's block, then the message's.
Bytes result_log_bytes(std::string_view code, std::string_view message)
{
    Bytes log(512, 0);
    std::copy(code.begin(), code.end(), log.begin());
    std::copy(message.begin(), message.end(), log.begin() + 256);
    return log;
}

// What a reader of the log says of a FIFO or a directory there (named as
// `named`), nothing for the other kinds.
std::string not_read_line(const std::string& named, Kind kind)
{
    if (kind != Kind::fifo && kind != Kind::directory)
        return "";
    return named + " is " + (kind == Kind::fifo ? "a FIFO" : "a directory") + ", not a regular file: not read\n";
}

} // namespace

// The result log as --status reads it.
TEST_F(OutsideFiles, ResultLogForStatus)
{
    const std::string path = "/mnt/nand/upfw.log";
    const Bytes log = result_log_bytes("0\n", "update success!\n");
    for (const KindName& k : kinds) {
        SCOPED_TRACE(k.name);
        camera();
        plant(unit, path, k.kind, log);
        const Outcome o = run_update(unit, {"--status"});
        ASSERT_NE(o.run.status, killed) << "--status waited on the file";
        EXPECT_EQ(o.run.status, 0);
        const bool read = k.kind == Kind::regular || k.kind == Kind::symlink;
        const std::string tail = R"(,"incomplete_bank":null,"interrupted":false,"boot_env":"both","readback_bitflips":0})" "\n";
        EXPECT_TRUE(o.run.out.ends_with(read ? R"("last_result":{"code":0,"message":"update success!"})" + tail
                                             : R"("last_result":null)" + tail))
            << o.run.out;
        EXPECT_EQ(o.run.err, not_read_line("update --status: /mnt/nand/upfw.log", k.kind));
    }
}

// The result log as -v and --show read it while a bank is marked: one that
// is not a regular file is said to be what it is and taken as no log.
TEST_F(OutsideFiles, ResultLogForTheListings)
{
    const std::string path = "/mnt/nand/upfw.log";
    const Bytes log = result_log_bytes("3082\n", "ErrCode(0x00000c0a) \n");
    const std::string interrupted = "update into bank 2 interrupted: no result log tells how it ended\n";
    for (const KindName& k : kinds) {
        for (const char* option : {"-v", "--show"}) {
            SCOPED_TRACE(std::string(k.name) + " " + option);
            unit.reset();
            CameraSetup setup;
            setup.extra_env = {"upfw_incomplete=2"};
            add_camera(unit, setup);
            plant(unit, path, k.kind, log);
            const Outcome o = run_update(unit, {option});
            ASSERT_NE(o.run.status, killed) << "the listing waited on the file";
            EXPECT_EQ(o.run.status, 0);
            const bool read = k.kind == Kind::regular || k.kind == Kind::symlink;
            EXPECT_EQ(o.run.out.find(interrupted) == std::string::npos, read) << o.run.out;
            EXPECT_EQ(o.run.err, not_read_line("/mnt/nand/upfw.log", k.kind));
        }
    }
}

// The sensor and codec files other parts of the unit leave: one that is not
// a regular file counts as missing, and is said to be what it is.
TEST_F(OutsideFiles, SensorAndCodecFiles)
{
    struct File {
        const char* path;
        const char* content;
        FirmwareVersion fs; // refused by the file's rule, taken without the file
    };
    for (const File& f : {File{"/tmp/sensor_type", "imx334\n", make_version(43, 7, 0, 65)},
                          File{"/tmp/codec_type", "codec_external_8822", make_version(43, 7, 0, 57)}}) {
        UpgradeImageContents contents = camera_release();
        contents.versions[static_cast<int>(ImageKind::fs)] = f.fs;
        const Bytes image = make_upgrade_image(contents).bytes;
        Outcome with_file;
        Outcome without_file;
        for (const KindName& k : kinds) {
            SCOPED_TRACE(std::string(f.path) + ", " + k.name);
            camera();
            unit.write_file("/dev/i2c-3", camera_chipinfo); // the boot loader's EEPROM answers
            plant(unit, f.path, k.kind, bytes_of(f.content));
            unit.write_bytes("/dev/shm/updateFM.bin", image);
            Outcome o = run_update(unit, {"-a"});
            ASSERT_NE(o.run.status, killed) << "the run waited on the file";
            const bool read = k.kind == Kind::regular || k.kind == Kind::symlink;
            if (k.kind == Kind::regular)
                with_file = o;
            if (k.kind == Kind::missing)
                without_file = o;
            if (k.kind == Kind::fifo || k.kind == Kind::directory) {
                const std::string said = std::string(f.path) + " is " + (k.kind == Kind::fifo ? "a FIFO" : "a directory") +
                                         ", not a regular file: not read\n";
                const std::size_t at = o.run.err.find(said);
                ASSERT_NE(at, std::string::npos) << o.run.err;
                o.run.err.erase(at, said.size());
            }
            if (k.kind != Kind::missing && k.kind != Kind::regular) {
                const Outcome& like = read ? with_file : without_file;
                EXPECT_EQ(o.run.status, like.run.status) << o.run.err;
                EXPECT_EQ(o.run.err, like.run.err);
                EXPECT_EQ(o.log, like.log);
            }
        }
        EXPECT_NE(with_file.run.status, 0) << "the file's rule did not refuse";
        EXPECT_EQ(without_file.run.status, 0) << without_file.run.err;
    }
}
