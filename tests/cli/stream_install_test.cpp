#include "common/little_endian.h"
#include "tests/support/background_process.h"
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/trust/trailer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// update -u -: the image read once, as it arrives.

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// How the producer hands the bytes over.
struct Feed {
    std::size_t length = SIZE_MAX; // bytes sent before the producer ends
    int pieces = 1;
    std::chrono::milliseconds pause{0};
    bool stall = false; // the producer keeps the pipe open after its bytes, until update has ended
};

// Writes data into fd (non-blocking) until all is in or the reader is gone.
void feed(int fd, const Bytes& data, const Feed& how)
{
    const std::size_t total = std::min(how.length, data.size());
    const std::size_t piece = std::max<std::size_t>(1, (total + how.pieces - 1) / how.pieces);
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done < total && std::chrono::steady_clock::now() < deadline) {
        if (how.pause.count() > 0 && done > 0 && done % piece == 0)
            std::this_thread::sleep_for(how.pause);
        pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, 100) <= 0)
            continue;
        const std::size_t want = std::min(total - done, piece - done % piece);
        const ssize_t n = ::write(fd, data.data() + done, want);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return; // the reader ended
        done += static_cast<std::size_t>(n);
    }
}

// Everything a run leaves that a caller or the boot loader sees.
struct UnitState {
    int status = -1;
    std::string err;
    std::vector<Bytes> partitions;
    std::string settings; // the environment as --show prints it
    std::string tool;
    std::string log;
    std::string program;   // /dev/shm/update
    std::string flash_log; // every erase and write
    std::string files;     // every file of the unit but the stream, by its unit path

    bool operator==(const UnitState&) const = default;
};

struct StreamInstall : ::testing::Test {
    TestKey key{"release"};
    UpgradeImage release = make_upgrade_image(camera_release());

    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    static UnitState state_of(const SimUnit& unit, const RunResult& r)
    {
        UnitState s;
        s.status = r.status;
        s.err = r.err;
        for (int mtd : {0, 3, 4, 5, 6})
            s.partitions.push_back(unit.read_bytes("/dev/mtd" + std::to_string(mtd)));
        s.settings = run_program({UPDATE_SIM, "--show"}).out;
        s.tool = unit.read_file_or_empty("/mnt/nand/doz2/DOZ_config.bin");
        s.log = unit.read_file_or_empty("/mnt/nand/upfw.log");
        return s;
    }

    // A camera, trusting `key` when asked.
    static void camera(const SimUnit& unit, const TestKey* trusted)
    {
        add_camera(unit);
        if (trusted)
            trusted->install_on(unit);
    }

    // Installs `image` from a file.
    UnitState from_file(const Bytes& image, const TestKey* trusted)
    {
        SimUnit unit;
        camera(unit, trusted);
        unit.write_bytes("/image.bin", image);
        const RunResult r = run_program({UPDATE_SIM, "-u", unit.path("/image.bin")});
        return state_of(unit, r);
    }

    // Streams `image` into update's standard input through a FIFO.
    UnitState from_stream(const Bytes& image, const TestKey* trusted, const Feed& how = {},
                          const std::vector<std::string>& env = {}, std::vector<std::string> args = {"-u"},
                          RunResult* run = nullptr)
    {
        SimUnit unit;
        camera(unit, trusted);
        const std::string fifo = unit.path("/stream");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        args.insert(args.begin(), UPDATE_SIM);
        args.push_back("-");
        // The child opens its standard input before it runs: a reader
        // must not wait for a writer there.
        const int keep = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        const auto p = std::make_unique<BackgroundProcess>(args, env, false, fifo);
        int writer = -1;
        int open_error = 0;
        for (int i = 0; i < 1000 && writer < 0; ++i) {
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            open_error = errno;
            if (writer >= 0 || open_error != ENXIO)
                break;
            std::this_thread::sleep_for(10ms); // the reader is not there yet
        }
        if (keep >= 0)
            ::close(keep);
        if (writer < 0) {
            // Nothing to feed: end the run now rather than wait it out.
            ADD_FAILURE() << "cannot open " << fifo << " for writing: " << std::strerror(open_error);
            return {};
        }
        feed(writer, image, how);
        if (!how.stall)
            ::close(writer);
        const RunResult r = p->wait(how.stall ? 20s : 120s);
        if (how.stall)
            ::close(writer);
        if (run)
            *run = r;
        UnitState s = state_of(unit, r);
        s.program = unit.read_file_or_empty("/dev/shm/update");
        s.flash_log = unit.read_file_or_empty("/flash.log");
        for (const auto& e : std::filesystem::recursive_directory_iterator(unit.root())) {
            const std::string name = e.path().string().substr(unit.root().size());
            if (!e.is_directory() && name != "/stream")
                s.files += name + "\n";
        }
        return s;
    }
};

// The same image streamed or read from a file: the same end state.
TEST_F(StreamInstall, EndsAsTheFileInstallOfTheSameImage)
{
    struct Case {
        const char* what;
        Bytes image;
        const TestKey* trusted;
        Feed how;
    };
    const Bytes signed_release = key.sign(release.bytes);
    for (const Case& c : {
             Case{"unsigned", release.bytes, nullptr, {}},
             Case{"signed", signed_release, &key, {}},
             Case{"signed on a unit without keys", signed_release, nullptr, {}},
             Case{"signed, fed in pieces with pauses", signed_release, &key, {SIZE_MAX, 9, 30ms}},
         }) {
        SCOPED_TRACE(c.what);
        const UnitState file = from_file(c.image, c.trusted);
        ASSERT_EQ(file.status, 0) << file.err;
        const UnitState stream = from_stream(c.image, c.trusted, c.how);
        EXPECT_EQ(stream.status, 0) << stream.err;
        EXPECT_EQ(stream.partitions, file.partitions);
        EXPECT_EQ(stream.settings, file.settings);
        EXPECT_EQ(stream.tool, file.tool);
        EXPECT_EQ(stream.log, file.log);
    }
}
}

namespace {

// The variables --show lists, by name.
std::map<std::string, std::string> shown_variables(const std::string& shown)
{
    std::map<std::string, std::string> vars;
    for (std::size_t at = 0; at < shown.size();) {
        std::size_t end = shown.find('\n', at);
        end = end == std::string::npos ? shown.size() : end;
        const std::string line = shown.substr(at, end - at);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0 && line[0] != '\t' && line.find(' ') > eq)
            vars[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return vars;
}

} // namespace

// A stream that ends early or is not what it should be keeps nothing: every
// variable (but the mark, and the records the mark drops of the bank it
// was about to rewrite), the boot loader and the tool file as before.
TEST_F(StreamInstall, ACutOrDamagedStreamKeepsNothing)
{
    const Bytes signed_release = key.sign(release.bytes);
    struct Case {
        std::string what;
        Bytes image;
        std::size_t length;
    };
    std::vector<Case> cases = {
        {"cut in the header", signed_release, 1000},
        {"cut after the header", signed_release, 2048},
        {"cut in the trailer", signed_release, signed_release.size() - 100},
        {"one byte short", signed_release, signed_release.size() - 1},
        {"unsigned", release.bytes, SIZE_MAX},
    };
    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = release.header.entries[slot];
        if (!e.present())
            continue;
        const std::string name = image_kind_names[slot];
        cases.push_back({"cut inside " + name, signed_release, e.offset + e.size / 2});
        cases.push_back({"cut at the end of " + name, signed_release, e.offset + e.size});
        Bytes changed = signed_release;
        changed[e.offset + e.size / 3] ^= 0x10;
        cases.push_back({"a byte of " + name + " changed", changed, SIZE_MAX});
    }
    TestKey stranger("stranger");
    cases.push_back({"signed by a key the unit does not trust", stranger.sign(release.bytes), SIZE_MAX});
    // The manifest's signature: the trailer is for units of earlier releases.
    Bytes forged = signed_release;
    const std::size_t manifest_end = 2048 + load_le32(signed_release.data() + 2048 + 12);
    std::fill(forged.begin() + static_cast<std::ptrdiff_t>(manifest_end - trust::signature_size),
              forged.begin() + static_cast<std::ptrdiff_t>(manifest_end), 0);
    cases.push_back({"a forged signature", forged, SIZE_MAX});
    UpgradeImageContents foreign = camera_release();
    for (FirmwareVersion& v : foreign.versions)
        v = v ? make_version(44, 7, 0, 80) : 0;
    cases.push_back({"refused by the acceptance rules", key.sign(make_upgrade_image(foreign).bytes), SIZE_MAX});

    SimUnit fresh;
    camera(fresh, &key);
    const std::string before = run_program({UPDATE_SIM, "--show"}).out;
    const Bytes old_uboot = fresh.read_bytes("/dev/mtd0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UnitState s = from_stream(c.image, &key, {c.length});
        EXPECT_NE(s.status, 0) << s.err;
        EXPECT_NE(s.log.substr(0, 2), "0\n");
        std::map<std::string, std::string> now = shown_variables(s.settings), was = shown_variables(before);
        // Once marked, the bank's records are gone; the boot loader's stays.
        if (now.erase("upfw_incomplete") != 0) {
            for (const char* dropped : {"ker2", "fs2"}) {
                EXPECT_EQ(now.count(dropped), 0u) << dropped;
                was.erase(dropped);
            }
        }
        EXPECT_EQ(now, was);
        EXPECT_EQ(s.partitions[0], old_uboot);
        EXPECT_EQ(s.tool, "");
    }
}

// A producer that sends part of the image and then nothing, keeping its
// end of the pipe open, does not hold the unit: after UPFW_STREAM_TIMEOUT
// seconds without a byte the stream ends there, as if it had been cut, and
// leaves what a cut there leaves (the result, the mark, no temporary file).
TEST_F(StreamInstall, AStalledStreamEndsAsACutOne)
{
    const Bytes signed_release = key.sign(release.bytes);
    const ImageEntry& ker = release.entry(ImageKind::ker);
    const ImageEntry& fs = release.entry(ImageKind::fs);
    const ImageEntry& tool = release.entry(ImageKind::tool);
    const struct {
        const char* what;
        std::size_t length;
    } cases[] = {
        {"after the header", 2048},
        {"inside ker", ker.offset + ker.size / 2},
        {"inside fs", fs.offset + fs.size / 2},
        {"inside tool", tool.offset + tool.size / 2},
    };
    const std::vector<std::string> timeout = {"UPFW_STREAM_TIMEOUT=1"};
    const std::string stalled_line = "No byte of the stream for 1 s: it ends here\n";
    for (const auto& c : cases) {
        for (const TestKey* trusted : {static_cast<const TestKey*>(nullptr), static_cast<const TestKey*>(&key)}) {
            SCOPED_TRACE(std::string(c.what) + (trusted ? ", keys" : ", no keys"));
            const Bytes& image = trusted ? signed_release : release.bytes;
            const UnitState cut = from_stream(image, trusted, {c.length}, timeout);
            const auto began = std::chrono::steady_clock::now();
            Feed stall{c.length};
            stall.stall = true;
            const UnitState stalled = from_stream(image, trusted, stall, timeout);
            EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
            EXPECT_NE(cut.status, 0);
            EXPECT_EQ(stalled.status, cut.status);
            EXPECT_EQ(stalled.err, stalled_line + cut.err);
            EXPECT_EQ(stalled.log, cut.log);
            EXPECT_EQ(stalled.settings, cut.settings); // the mark of the bank as for the cut
            EXPECT_EQ(stalled.partitions, cut.partitions);
            EXPECT_EQ(stalled.files, cut.files); // no temporary file left
            EXPECT_EQ(stalled.flash_log, cut.flash_log);
        }
    }
}

// The lock is let go with the run: while the stalled producer still holds
// its end of the pipe, the next writer goes on.
TEST_F(StreamInstall, AStalledStreamLetsGoOfTheUnit)
{
    SimUnit unit;
    camera(unit, nullptr);
    const std::string fifo = unit.path("/stream");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int keep = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    BackgroundProcess p({UPDATE_SIM, "-u", "-"}, {"UPFW_STREAM_TIMEOUT=2"}, false, fifo);
    ASSERT_EQ(::write(keep, release.bytes.data(), 2048), 2048);
    const RunResult r = p.wait(20s);
    EXPECT_EQ(r.err.rfind("No byte of the stream for 2 s: it ends here\n", 0), 0u) << r.err;
    EXPECT_NE(r.status, 0);
    const RunResult next = run_program({UPDATE_SIM, "-N", "SN-AFTER-THE-STALL"});
    EXPECT_EQ(next.status, 0) << next.err;
    ::close(keep);
}

// A timeout it cannot use is reported, and the default of 60 s taken.
TEST_F(StreamInstall, AStreamTimeoutItCannotUse)
{
    for (const char* value : {"0", "-1", "abc", "1.5", "86401", "99999999999999999999", ""}) {
        SCOPED_TRACE(value);
        RunResult r;
        from_stream(release.bytes, nullptr, {2048},
                    {std::string("UPFW_STREAM_TIMEOUT=") + value}, {"-u"}, &r);
        EXPECT_EQ(r.err.rfind(std::string("UPFW_STREAM_TIMEOUT=") + value +
                                  " ignored: not a number of seconds from 1 to 86400; 60 taken\n",
                              0),
                  0u)
            << r.err;
    }
}

// Progress lines come through a stream as through a file, up to 100; the
// signature is checked as the stream passes, in no step of its own.
TEST_F(StreamInstall, ReportsProgress)
{
    SimUnit unit;
    const std::string progress = unit.path("/progress");
    const int fd = ::open(progress.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); // inherited by the run
    ASSERT_GE(fd, 0);
    const UnitState s = from_stream(key.sign(release.bytes), &key, {},
                                    {"UPFW_PROGRESS_FD=" + std::to_string(fd)});
    ::close(fd);
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string lines = unit.read_file("/progress");
    EXPECT_NE(lines.find("write ker2 0 "), std::string::npos) << lines;
    EXPECT_NE(lines.find("read-back fs2 "), std::string::npos) << lines;
    EXPECT_NE(lines.find("write uboot 0 "), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with("settings env 1 1 100\n")) << lines;
    EXPECT_EQ(lines.find("signature "), std::string::npos) << "a stream is hashed as it passes, in no step of its own";
}

// -l lists a stream's header; -a places the release's program once the
// whole stream has passed; -a and -u cannot share one stream.
TEST_F(StreamInstall, ListAndAnalysisReadAStream)
{
    UpgradeImageContents with_program = camera_release();
    const Bytes program = pattern_bytes(5000, 9);
    with_program.with(ImageKind::cmd, program, camera_release_version);
    const UpgradeImage image = make_upgrade_image(with_program);

    SimUnit unit;
    unit.write_bytes("/image.bin", image.bytes);
    const RunResult file_list = run_program({UPDATE_SIM, "-l", unit.path("/image.bin")});
    ASSERT_EQ(file_list.status, 0) << file_list.err;
    RunResult list;
    from_stream(image.bytes, nullptr, {}, {}, {"-l"}, &list);
    EXPECT_EQ(list.status, 0) << list.err;
    const std::string file_header = file_list.out.substr(file_list.out.find('\n'));
    EXPECT_EQ(list.out.substr(list.out.find('\n')), file_header);

    struct Case {
        const char* what;
        Bytes image;
        int status;
        std::string program;
    };
    const Bytes component = image_component(image, ImageKind::cmd);
    const std::string placed(component.begin(), component.end());
    const Bytes signed_image = key.sign(image.bytes);
    for (const Case& c : {
             Case{"signed", signed_image, 0, placed},
             Case{"unsigned", image.bytes, 256 - 30, ""},
             Case{"cut short", Bytes(signed_image.begin(), signed_image.end() - 10), 256 - 30, ""},
         }) {
        SCOPED_TRACE(c.what);
        RunResult r;
        const UnitState s = from_stream(c.image, &key, {}, {}, {"-a"}, &r);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(s.program, c.program);
    }

    RunResult both;
    from_stream(image.bytes, nullptr, {}, {}, {"-a", "-u"}, &both);
    EXPECT_EQ(both.status, 255);
    EXPECT_NE(both.err.find("A stream is read once: -a and -u cannot both read it\n"), std::string::npos) << both.err;
}

// Entries that do not follow one another cannot be read from a stream:
// refused before anything is written.
TEST_F(StreamInstall, EntriesOutOfOrderAreRefusedFirst)
{
    ImageHeader h = release.header;
    std::swap(h.entry(ImageKind::ker).offset, h.entry(ImageKind::fs).offset);
    const Bytes body(release.bytes.begin() + image_header_size, release.bytes.end());
    const Bytes shuffled = raw_upgrade_image(h, body);

    SimUnit unit;
    camera(unit, nullptr);
    const std::string shown = run_program({UPDATE_SIM, "--show"}).out;
    RunResult r;
    const UnitState s = from_stream(shuffled, nullptr, {}, {}, {"-u"}, &r);
    EXPECT_EQ(s.status, 256 - 2);
    EXPECT_NE(r.err.find("a stream needs the entries in ascending order, apart\n"), std::string::npos) << r.err;
    EXPECT_EQ(s.settings, shown);
    EXPECT_EQ(s.flash_log, "");
}

// A changed byte is a fault of the image, whether the entry is written as it
// arrives or copied: from a stream as from a file, -2 before any read-back
// could blame the flash.
TEST_F(StreamInstall, AChangedByteIsAnImageFaultAsFromAFile)
{
    const std::string check_failed = "Verify update firmware faild!\n";
    for (const ImageKind kind : {ImageKind::ker, ImageKind::fs, ImageKind::bld, ImageKind::tool}) {
        const ImageEntry& e = release.entry(kind);
        ASSERT_TRUE(e.present());
        const std::string name = image_kind_names[static_cast<std::size_t>(kind)];
        SCOPED_TRACE(name);
        Bytes changed = release.bytes;
        changed[e.offset + e.size / 3] ^= 0x10;
        const std::string key_line = "check_img_crc " + name + " failed\n" + check_failed;
        const UnitState file = from_file(changed, nullptr);
        const UnitState stream = from_stream(changed, nullptr);
        EXPECT_EQ(file.status, 256 - 2) << file.err;
        EXPECT_NE(file.err.find(key_line), std::string::npos) << file.err;
        EXPECT_EQ(stream.status, file.status) << stream.err;
        EXPECT_NE(stream.err.find(key_line), std::string::npos) << stream.err;
        EXPECT_EQ(stream.err.find("Check flash data crc failed"), std::string::npos) << stream.err;
        EXPECT_EQ(stream.log, file.log);
    }
}

// An image without a signature on a unit with keys is "not signed" from a
// file; a stream, whose trailer would come last, needs the manifest up front
// and is told how to get one.
TEST_F(StreamInstall, AnUnsignedStreamIsNotSigned)
{
    const UnitState file = from_file(release.bytes, &key);
    const UnitState stream = from_stream(release.bytes, &key);
    EXPECT_EQ(file.status, 256 - 30) << file.err;
    EXPECT_EQ(stream.status, file.status) << stream.err;
    for (const std::string* text : {&file.err, &file.log})
        EXPECT_NE(text->find(" refused: not signed\n"), std::string::npos) << *text;
    for (const std::string* text : {&stream.err, &stream.log})
        EXPECT_NE(text->find(" refused: no signed manifest after the header; sign the unsigned image again with "
                             "mkupfw --sign KEY -i IMAGE -o SIGNED\n"),
                  std::string::npos)
            << *text;
}
