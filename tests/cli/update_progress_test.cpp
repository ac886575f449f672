#include "tests/support/background_process.h"
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"
#include "update/trust/trailer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A pipe whose write end the programs started inherit (the test's own
// output pipes are close-on-exec, this one is not).
struct ProgressPipe {
    int read_end = -1;
    int write_end = -1;

    ProgressPipe()
    {
        int fds[2];
        if (::pipe2(fds, 0) == 0) {
            read_end = fds[0];
            write_end = fds[1];
            ::fcntl(read_end, F_SETFD, FD_CLOEXEC);
        }
    }
    ~ProgressPipe()
    {
        close_read();
        close_write();
    }
    ProgressPipe(const ProgressPipe&) = delete;
    ProgressPipe& operator=(const ProgressPipe&) = delete;

    std::string variable() const { return "UPFW_PROGRESS_FD=" + std::to_string(write_end); }
    void close_read()
    {
        if (read_end >= 0)
            ::close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0)
            ::close(write_end);
        write_end = -1;
    }
    // Everything written, once no writer is left (ours is closed first).
    std::string drain()
    {
        close_write();
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(read_end, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    // The next line, waiting up to ten seconds; empty at the end or on timeout.
    std::string next_line()
    {
        std::string line;
        char c;
        while (true) {
            pollfd p{read_end, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1 || ::read(read_end, &c, 1) != 1)
                return {};
            line += c;
            if (c == '\n')
                return line;
        }
    }
};

struct Line {
    std::string phase, target;
    unsigned long long done = 0, total = 0;
    int percent = -1;
};

// The lines, each checked to be "PHASE TARGET DONE TOTAL PERCENT\n".
std::vector<Line> parse_lines(const std::string& text)
{
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "unterminated: " << text.substr(at);
        if (end == std::string::npos)
            break;
        const std::string s = text.substr(at, end - at);
        char phase[16], target[40], tail;
        Line l;
        if (std::sscanf(s.c_str(), "%15s %39s %llu %llu %d%c", phase, target, &l.done, &l.total, &l.percent, &tail) != 5)
            ADD_FAILURE() << "malformed line: " << s;
        l.phase = phase;
        l.target = target;
        EXPECT_EQ(s, l.phase + " " + l.target + " " + std::to_string(l.done) + " " + std::to_string(l.total) + " " +
                         std::to_string(l.percent));
        lines.push_back(l);
        at = end + 1;
    }
    return lines;
}

// Percentages never fall, and none beyond a step's first and last line
// repeats one before it.
void expect_monotone(const std::vector<Line>& lines)
{
    int last = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        EXPECT_GE(l.percent, last) << i;
        EXPECT_LE(l.percent, 100);
        EXPECT_LE(l.done, l.total) << i;
        const bool step_edge = l.done == 0 || l.done == l.total;
        if (!step_edge) {
            EXPECT_GT(l.percent, last) << "a second line for percent " << l.percent << " at " << i;
        }
        last = l.percent;
    }
}

struct Step {
    std::string phase, target;
    unsigned long long total;
};

// The release on a camera running bank 1: every checked entry, then the
// kernel, the filesystem and the boot loader written and read back, then the
// boot settings.
std::vector<Step> release_steps(const UpgradeImage& image)
{
    std::vector<Step> steps;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = image.header.entries[slot];
        if (e.checked())
            steps.push_back({"verify", image_kind_names[slot], e.size});
    }
    for (auto [kind, partition] : {std::pair{ImageKind::ker, "ker2"}, {ImageKind::fs, "fs2"}, {ImageKind::bld, "uboot"}}) {
        const std::uint32_t size = image.entry(kind).size;
        steps.push_back({"write", partition, size});
        steps.push_back({"read-back", partition, size});
    }
    steps.push_back({"settings", "env", 1});
    return steps;
}

// The lines of a successful run are those of the steps, in order, each from
// 0 to its size; the percentage is of the bytes of all steps and reaches 100
// with the stored settings and not before.
void expect_steps(const std::vector<Line>& lines, const std::vector<Step>& expected)
{
    unsigned long long whole = 0;
    for (const Step& step : expected)
        whole += step.phase == "settings" ? 0 : step.total;

    std::size_t i = 0;
    unsigned long long finished = 0;
    for (const Step& step : expected) {
        SCOPED_TRACE(step.phase + " " + step.target);
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i].done, 0u) << "a step starts with a line of its own";
        for (; i < lines.size() && lines[i].phase == step.phase && lines[i].target == step.target; ++i)
            EXPECT_EQ(lines[i].total, step.total);
        ASSERT_GT(i, 0u);
        const Line& last = lines[i - 1];
        EXPECT_EQ(last.phase, step.phase);
        EXPECT_EQ(last.done, step.total) << "and ends with one at its size";
        if (step.phase != "settings") {
            finished += step.total;
            EXPECT_EQ(last.percent, static_cast<int>(std::min(99ull, finished * 100 / whole)));
        }
    }
    EXPECT_EQ(i, lines.size()) << "lines after the settings";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().percent, 100);
    EXPECT_LT(lines[lines.size() - 2].percent, 100);
}

const std::pair<std::string, std::string> success{"0\n", "update success!\n"};
constexpr int refused_status = 256 - 30;

struct ProgressFixture : ::testing::Test {
    SimUnit unit;
    std::string image_path = unit.path("/dev/shm/updateFM.bin");

    void SetUp() override { ::unsetenv("UPFW_PROGRESS_FD"); }

    UpgradeImage camera_with_image(const CameraSetup& setup = {})
    {
        unit.reset();
        add_camera(unit, setup);
        UpgradeImage image = make_upgrade_image(camera_release());
        unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
        return image;
    }
    RunResult update(const std::vector<std::string>& env = {})
    {
        return run_program({UPDATE_SIM, "-u", image_path}, env);
    }
    // The lines of a run that succeeds, checked against the rules of every run.
    std::vector<Line> successful_run_lines()
    {
        ProgressPipe pipe;
        RunResult r = update({pipe.variable()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(result_log(unit), success);
        const std::vector<Line> lines = parse_lines(pipe.drain());
        EXPECT_FALSE(lines.empty());
        expect_monotone(lines);
        return lines;
    }
    // Everything a run leaves on the unit that a caller or the boot loader sees.
    std::string unit_state()
    {
        std::string state;
        for (const char* f : {"/flash.log", "/commands.log", "/mnt/nand/upfw.log", "/mnt/nand/doz2/DOZ_config.bin"})
            state += std::string(f) + ":" + (unit.exists(f) ? unit.read_file(f) : "(none)") + "\n";
        for (int mtd = 0; mtd <= 6; ++mtd) {
            auto bytes = unit.read_bytes("/dev/mtd" + std::to_string(mtd));
            state += std::string(bytes.begin(), bytes.end());
        }
        return state;
    }
};

} // namespace

// The release on a camera running bank 1: every checked entry, then the
// kernel, the filesystem and the boot loader written and read back, then the
// boot settings; each step from 0 to its size, the percentage of the bytes
// of the whole run reaching 100 with the stored settings and not before.
TEST_F(ProgressFixture, LinesFollowEveryStepToTheEnd)
{
    UpgradeImage image = camera_with_image();
    expect_steps(successful_run_lines(), release_steps(image));
}

// The same run without the variable, with and with it: the same output, the
// same result log and the same flash; without it, nothing reaches the
// descriptor the caller left open.
TEST_F(ProgressFixture, VariableChangesNothingButTheLines)
{
    camera_with_image();
    ProgressPipe unset;
    RunResult plain = update();
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(unset.drain(), "");
    const std::string plain_state = unit_state();

    for (bool set : {false, true}) {
        SCOPED_TRACE(set ? "set" : "empty");
        camera_with_image();
        ProgressPipe pipe;
        RunResult r = update({set ? pipe.variable() : std::string("UPFW_PROGRESS_FD=")});
        const std::string text = pipe.drain();
        EXPECT_EQ(r.status, plain.status);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, plain.err);
        EXPECT_TRUE(unit_state() == plain_state) << "the unit differs";
        EXPECT_EQ(text.empty(), !set) << text;
    }
}

// On a unit that trusts keys the lines watch beside the signature's check:
// the run is the same as without them, and they reach 100.
TEST_F(ProgressFixture, SignedImageRunIsTheSameWithLines)
{
    TestKey key;
    const auto signed_release = key.sign(make_upgrade_image(camera_release()).bytes);
    std::vector<RunResult> runs;
    std::vector<std::string> states, texts;
    for (bool set : {false, true}) {
        camera_with_image();
        key.install_on(unit);
        unit.write_bytes("/dev/shm/updateFM.bin", signed_release);
        ProgressPipe pipe;
        runs.push_back(update(set ? std::vector<std::string>{pipe.variable()} : std::vector<std::string>{}));
        texts.push_back(pipe.drain());
        states.push_back(unit_state());
    }
    ASSERT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[1].status, 0);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_TRUE(states[1] == states[0]) << "the unit differs";
    EXPECT_EQ(texts[0], "");
    const std::vector<Line> lines = parse_lines(texts[1]);
    ASSERT_FALSE(lines.empty());
    expect_monotone(lines);
    EXPECT_EQ(lines.back().percent, 100);
    EXPECT_EQ(count_of(texts[1], "write uboot 0 "), 1) << texts[1];
}

// On a unit that trusts keys the check of a trailer-only signature is the run's first
// step, over every byte before the trailer, with a line for each percent
// it adds; the run's percentage counts its bytes too.
TEST_F(ProgressFixture, SignedInstallBeginsWithTheSignatureCheck)
{
    TestKey key;
    UpgradeImage image = camera_with_image();
    key.install_on(unit);
    const auto signed_image = key.sign_trailer_only(image.bytes);
    unit.write_bytes("/dev/shm/updateFM.bin", signed_image);
    const std::vector<Line> lines = successful_run_lines();

    std::vector<Step> steps = {{"signature", "image", signed_image.size() - trust::trailer_size}};
    for (const Step& step : release_steps(image))
        steps.push_back(step);
    expect_steps(lines, steps);

    // The percentage rises through the check, a line at each rise (no line
    // between a step's first and last repeats a percentage: expect_monotone).
    std::size_t n = 0;
    while (n < lines.size() && lines[n].phase == "signature")
        ++n;
    ASSERT_GT(n, 0u);
    EXPECT_GT(lines[n - 1].percent, 20) << "the check is a good part of the run";
    EXPECT_GE(n, 2 + static_cast<std::size_t>(lines[n - 1].percent) / 2) << "a line as the percentage rises";
}

// An image signed with the manifest on a unit with keys: the manifest is
// checked before the first step and each block inside the step that reads
// it, so the lines are those of any image, without a signature step.
TEST_F(ProgressFixture, ManifestSignedInstallHasNoSignatureStep)
{
    TestKey key;
    UpgradeImage image = camera_with_image();
    key.install_on(unit);
    unit.write_bytes("/dev/shm/updateFM.bin", key.sign(image.bytes));
    expect_steps(successful_run_lines(), release_steps(image));
}

// A signed image on a unit without keys is taken as an unsigned one: no
// signature step, the lines as for any image.
TEST_F(ProgressFixture, UnitWithoutKeysHasNoSignatureStep)
{
    TestKey key;
    UpgradeImage image = camera_with_image();
    unit.write_bytes("/dev/shm/updateFM.bin", key.sign(image.bytes));
    expect_steps(successful_run_lines(), release_steps(image));
}

// An image the unit refuses ends its lines in the signature step, short of
// its size: a key or signature that fails shows the step's first line only,
// a byte not as signed the lines of the bytes hashed before the end.
TEST_F(ProgressFixture, RefusedImageStopsInTheSignatureStep)
{
    TestKey key;
    TestKey stranger("stranger");
    const UpgradeImage image = make_upgrade_image(camera_release());
    const auto signed_image = key.sign_trailer_only(image.bytes);
    auto forged = signed_image;
    std::fill(forged.end() - trust::signature_size, forged.end(), 0);
    auto changed = signed_image;
    changed[image.entry(ImageKind::fs).offset + 100] ^= 1;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool first_line_only;
    };
    for (const Case& c : {
             Case{"signed by a key the unit does not trust", stranger.sign_trailer_only(image.bytes), true},
             Case{"a forged signature", forged, true},
             Case{"not signed", image.bytes, true},
             Case{"the filesystem not as signed", changed, false},
         }) {
        SCOPED_TRACE(c.what);
        camera_with_image();
        key.install_on(unit);
        unit.write_bytes("/dev/shm/updateFM.bin", c.bytes);
        ProgressPipe pipe;
        RunResult r = update({pipe.variable()});
        EXPECT_EQ(r.status, refused_status) << r.err;
        EXPECT_EQ(result_log(unit).first, "-30\n");
        const std::string text = pipe.drain();
        const std::vector<Line> lines = parse_lines(text);
        const std::string total = std::to_string(c.bytes.size() - trust::trailer_size);
        if (c.first_line_only) {
            EXPECT_EQ(text, "signature image 0 " + total + " 0\n");
            continue;
        }
        ASSERT_GT(lines.size(), 2u) << text;
        expect_monotone(lines);
        EXPECT_EQ(lines.front().done, 0u);
        for (const Line& l : lines) {
            EXPECT_EQ(l.phase + " " + l.target + " " + std::to_string(l.total), "signature image " + total);
            EXPECT_LT(l.done, l.total);
        }
    }
}

// A run that fails ends its lines short of 100 and never reaches the
// settings; the step that failed gets no line at its size.
TEST_F(ProgressFixture, FailedRunStopsShort)
{
    struct Case {
        const char* what;
        std::string fs2_geometry;
        bool corrupt_fs;
        int status;
        std::string last_phase;
    };
    for (const Case& c : {
             Case{"image fails its CRC check", "", true, 254, "verify"},
             // fs2 gives out at its fourth page, the block's mark included.
             Case{"filesystem write fails", "fail_after=19\n", false, 0xC0A, "write"},
             Case{"filesystem reads back other bytes", "flip=40\n", false, 0x40E, "read-back"},
         }) {
        SCOPED_TRACE(c.what);
        CameraSetup setup;
        setup.fs2_geometry = c.fs2_geometry;
        UpgradeImage image = camera_with_image(setup);
        if (c.corrupt_fs) {
            image.bytes[image.entry(ImageKind::fs).offset + 100] ^= 1;
            unit.write_bytes("/dev/shm/updateFM.bin", image.bytes);
        }
        ProgressPipe pipe;
        RunResult r = update({pipe.variable()});
        EXPECT_EQ(r.status, c.status & 0xFF) << r.err;
        const std::vector<Line> lines = parse_lines(pipe.drain());
        ASSERT_FALSE(lines.empty());
        expect_monotone(lines);
        EXPECT_LT(lines.back().percent, 100);
        EXPECT_EQ(lines.back().phase, c.last_phase);
        EXPECT_EQ(lines.back().target, c.corrupt_fs ? "fs" : "fs2");
        EXPECT_LT(lines.back().done, lines.back().total);
        for (const Line& l : lines)
            EXPECT_NE(l.phase, "settings");
    }
}

// A reader that is gone before the run or goes during it costs the run
// nothing: no broken-pipe death, the same result and flash.
TEST_F(ProgressFixture, ReaderThatGoesAwayDoesNotStopTheRun)
{
    // The bank is marked already and holds no records, so that no save of
    // the mark comes before the first erase.
    CameraSetup marked;
    marked.extra_env = {"upfw_incomplete=2", "ker2", "fs2"};
    UpgradeImage image = camera_with_image(marked);
    {
        ProgressPipe pipe;
        pipe.close_read();
        RunResult r = update({pipe.variable()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(result_log(unit), success);
    }
    const std::string whole_run = unit_state();

    // Mid-run: flash.log as a FIFO holds the run at its first erase, after
    // the kernel's write step began, until the reader is gone.
    camera_with_image(marked);
    ASSERT_EQ(::mkfifo(unit.path("/flash.log").c_str(), 0644), 0);
    ProgressPipe pipe;
    BackgroundProcess p({UPDATE_SIM, "-u", image_path}, {pipe.variable()});
    ASSERT_TRUE(p.started());
    pipe.close_write();
    std::string line;
    do
        line = pipe.next_line();
    while (!line.empty() && !line.starts_with("write "));
    EXPECT_EQ(line.substr(0, 11), "write ker2 ");
    pipe.close_read();

    int fifo = ::open(unit.path("/flash.log").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    std::string flash_log;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[4096];
        while (!done) {
            pollfd pf{fifo, POLLIN, 0};
            if (::poll(&pf, 1, 20) == 1) {
                ssize_t n = ::read(fifo, buf, sizeof buf);
                if (n > 0)
                    flash_log.append(buf, static_cast<std::size_t>(n));
            }
        }
    });
    RunResult r = p.wait(120s);
    done = true;
    reader.join();
    ::close(fifo);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(result_log(unit), success);
    ::unlink(unit.path("/flash.log").c_str());
    unit.write_file("/flash.log", flash_log);
    EXPECT_TRUE(unit_state() == whole_run) << "the unit differs";
}

// A value that names no descriptor the run may write: one warning, and the
// run as without the variable.
TEST_F(ProgressFixture, UnusableValueIsReportedOnceAndIgnored)
{
    camera_with_image();
    RunResult plain = update();
    ASSERT_EQ(plain.status, 0);

    const int read_only = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    ASSERT_EQ(::fcntl(250, F_GETFD), -1);
    struct Case {
        std::string value;
        const char* reason;
    };
    for (const Case& c : {
             Case{"abc", "not a descriptor number"},
             Case{"3x", "not a descriptor number"},
             Case{" 3", "not a descriptor number"},
             Case{"-1", "not a descriptor number"},
             Case{"99999999999", "not a descriptor number"},
             Case{"0", "a standard stream"},
             Case{"1", "a standard stream"},
             Case{"2", "a standard stream"},
             Case{"250", "not an open descriptor"},
             Case{std::to_string(read_only), "not open for writing"},
         }) {
        SCOPED_TRACE(c.value);
        camera_with_image();
        RunResult r = update({"UPFW_PROGRESS_FD=" + c.value});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, "UPFW_PROGRESS_FD=" + c.value + " ignored: " + c.reason + "\n" + plain.err);
        EXPECT_EQ(result_log(unit), success);
    }
    ::close(read_only);
}
