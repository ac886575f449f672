// What update leaves in files is on the disk before anything relies on it:
// the tool file and /dev/shm/update are synced before they are renamed into
// place, the result log once it is written; a result log that cannot be
// written whole is reported. The order of the calls is seen with strace.

#include "tests/support/background_process.h"
#include "tests/support/signing.h"
#include "tests/support/sim_camera.h"
#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// strace on the PATH, or "".
std::string strace_path()
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string program = dir + "/strace";
        if (::access(program.c_str(), X_OK) == 0)
            return program;
    }
    return "";
}

// strace follows the program itself only when no emulator runs it.
bool can_trace()
{
    return program_command({"program"}).size() == 1 && !strace_path().empty() &&
           std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

struct Traced {
    RunResult run;
    std::vector<std::string> calls; // one per line, descriptors shown with their paths
};

Traced traced_update(const SimUnit& unit, const std::vector<std::string>& args)
{
    const std::string log = unit.path("/strace.log");
    std::vector<std::string> argv = {strace_path(), "-f", "-qq", "-y", "-e", "trace=write,fsync,fdatasync,rename,renameat,renameat2",
                                     "-o", log, UPDATE_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    Traced t;
    // LeakSanitizer cannot work under ptrace; the other sanitizers can.
    t.run = run_program(argv, {"SIM_TIME_SCALE=1000", "ASAN_OPTIONS=detect_leaks=0"});
    std::istringstream lines(unit.read_file("/strace.log"));
    for (std::string line; std::getline(lines, line);)
        t.calls.push_back(line);
    return t;
}

constexpr std::size_t none = static_cast<std::size_t>(-1);

// The first call at or after `from` holding `part`, or none.
std::size_t find_call(const std::vector<std::string>& calls, const std::string& part, std::size_t from = 0)
{
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i].find(part) != std::string::npos)
            return i;
    return none;
}

// The file renamed to `target`: it was synced through a descriptor after
// its last write and before the rename, and its directory after the rename.
void expect_synced_before_rename(const std::vector<std::string>& calls, const std::string& target)
{
    const std::size_t renamed = find_call(calls, "\"" + target + "\") = 0");
    ASSERT_NE(renamed, none) << "no rename to " << target;
    const std::string& line = calls[renamed];
    const std::size_t open_quote = line.find('"');
    const std::string from = line.substr(open_quote + 1, line.find('"', open_quote + 1) - open_quote - 1);
    ASSERT_NE(from, target);
    std::size_t last_write = 0;
    for (std::size_t i = 0; i < renamed; ++i)
        if (calls[i].find("write(") != std::string::npos && calls[i].find("<" + from + ">") != std::string::npos)
            last_write = i;
    const std::size_t synced = find_call(calls, "<" + from + ">) = 0", last_write);
    ASSERT_NE(synced, none) << from << " never synced after its last write";
    EXPECT_LT(synced, renamed) << from << " synced after its rename";
    EXPECT_NE(calls[synced].find("sync("), std::string::npos) << calls[synced];
    // and the rename itself reaches the disk with its directory
    const std::string dir = target.substr(0, target.rfind('/'));
    const std::size_t dir_synced = find_call(calls, "<" + dir + ">) = 0", renamed);
    ASSERT_NE(dir_synced, none) << dir << " never synced after the rename to " << target;
    EXPECT_NE(calls[dir_synced].find("fsync("), std::string::npos) << calls[dir_synced];
}

struct PlacedFiles : testing::Test {
    SimUnit unit;
    std::string image_path = unit.path("/dev/shm/updateFM.bin");
    std::string log_path = unit.path("/mnt/nand/upfw.log");

    void SetUp() override
    {
        if (!can_trace())
            GTEST_SKIP() << "strace cannot follow the programs here";
        add_camera(unit);
    }
    // The result log is written beside its place, synced after its last
    // write, then renamed there.
    void expect_log_synced(const std::vector<std::string>& calls) const
    {
        expect_synced_before_rename(calls, log_path);
    }
};

} // namespace

TEST_F(PlacedFiles, UpdateProgramIsSyncedBeforeItTakesItsPlace)
{
    UpgradeImageContents release = camera_release();
    release.with(ImageKind::cmd, pattern_bytes(700, 6), camera_release_version);
    unit.write_bytes("/dev/shm/updateFM.bin", make_upgrade_image(release).bytes);
    const Traced t = traced_update(unit, {"-a", image_path});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    expect_synced_before_rename(t.calls, unit.path("/dev/shm/update"));
}

// A unit with keys takes the tool file through a file beside its place.
TEST_F(PlacedFiles, ToolFileIsSyncedBeforeItTakesItsPlaceAndTheResultLogAfterItsWrite)
{
    const TestKey key;
    key.install_on(unit);
    unit.write_bytes("/dev/shm/updateFM.bin", key.sign(make_upgrade_image(camera_release()).bytes));
    const Traced t = traced_update(unit, {"-u", image_path});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    expect_synced_before_rename(t.calls, unit.path("/mnt/nand/doz2/DOZ_config.bin"));
    expect_log_synced(t.calls);
}

namespace {

// While it lives, files this process and its children write may not grow
// past `bytes`; a write beyond fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, before_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*old_handler_)(int) = nullptr;
};

} // namespace

// The disk fills up in the middle of the message block: said on stderr,
// not taken for a log written, and no half log is left.
TEST(ResultLogWrite, AShortWriteIsReported)
{
    SimUnit unit;
    add_camera(unit);
    RunResult r;
    {
        const FileSizeLimit limit(300);
        r = run_program({UPDATE_SIM, "-a", unit.path("/missing.bin")});
    }
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.err.ends_with("write upfw.log: File too large\n")) << r.err;
    EXPECT_FALSE(unit.exists("/mnt/nand/upfw.log"));
    EXPECT_TRUE(std::filesystem::is_empty(unit.path("/mnt/nand"))) << "a file left in /mnt/nand";
}

namespace {

// The release with an update program for -a to place.
UpgradeImage release_with_program()
{
    UpgradeImageContents release = camera_release();
    release.with(ImageKind::cmd, pattern_bytes(700, 6), camera_release_version);
    return make_upgrade_image(release);
}

enum class Via { file, stream };

// update with `action` on the image, given as a file or streamed into its
// standard input.
RunResult update_on(const SimUnit& unit, const char* action, const UpgradeImage& image, Via via)
{
    if (via == Via::stream)
        return run_program_fed({UPDATE_SIM, action, "-"}, image.bytes);
    unit.write_bytes("/var/image.bin", image.bytes);
    return run_program({UPDATE_SIM, action, unit.path("/var/image.bin")});
}

mode_t mode_of(const SimUnit& unit, const std::string& path)
{
    struct stat st{};
    return ::lstat(unit.path(path).c_str(), &st) == 0 ? st.st_mode : 0;
}

constexpr const char* log_file = "/mnt/nand/upfw.log";
constexpr const char* tool_file = "/mnt/nand/doz2/DOZ_config.bin";
constexpr const char* program_file = "/dev/shm/update";

} // namespace

// The log and the tool file are 0644, the update program 0755, whatever
// the umask update runs under and however the image came.
TEST(PlacedFileModes, FixedWhateverTheUmask)
{
    const UpgradeImage image = release_with_program();
    for (const mode_t mask : {000, 077}) {
        for (const Via via : {Via::file, Via::stream}) {
            SCOPED_TRACE("umask " + std::to_string(mask) + (via == Via::file ? ", a file" : ", a stream"));
            SimUnit unit;
            add_camera(unit);
            unit.make_dir("/var");
            const mode_t old = ::umask(mask);
            const RunResult installed = update_on(unit, "-u", image, via);
            const RunResult analysed = update_on(unit, "-a", image, via);
            ::umask(old);
            ASSERT_EQ(installed.status, 0) << installed.err;
            ASSERT_EQ(analysed.status, 0) << analysed.err;
            EXPECT_EQ(mode_of(unit, log_file) & 07777, 0644u);
            EXPECT_EQ(mode_of(unit, tool_file) & 07777, 0644u);
            EXPECT_EQ(mode_of(unit, program_file) & 07777, 0755u);
        }
    }
}

// A symbolic link planted where a file is placed is replaced by the file:
// what it names, there or not, is left as it was.
TEST(PlacedFileTargets, SymbolicLinkIsReplacedNotFollowed)
{
    const UpgradeImage image = release_with_program();
    struct Target {
        const char* path;
        const char* action;
        std::vector<std::uint8_t> placed;
    };
    const std::vector<std::uint8_t> success = [] {
        std::vector<std::uint8_t> log(512, 0);
        const std::string code = "0\n", text = "update success!\n";
        std::copy(code.begin(), code.end(), log.begin());
        std::copy(text.begin(), text.end(), log.begin() + 256);
        return log;
    }();
    const std::vector<Target> targets = {
        {log_file, "-u", success},
        {tool_file, "-u", image_component(image, ImageKind::tool)},
        {program_file, "-a", image_component(image, ImageKind::cmd)},
    };
    for (const Target& t : targets) {
        for (const Via via : {Via::file, Via::stream}) {
            for (const bool dangling : {false, true}) {
                SCOPED_TRACE(std::string(t.path) + (via == Via::file ? ", a file" : ", a stream") +
                             (dangling ? ", dangling" : ""));
                SimUnit unit;
                add_camera(unit);
                unit.make_dir("/var");
                unit.make_dir("/mnt/nand/doz2");
                const std::string victim = dangling ? "/etc/created" : "/etc/shadow";
                if (!dangling)
                    unit.write_file(victim, "root:*:19000::::::\n");
                ASSERT_EQ(::symlink(unit.path(victim).c_str(), unit.path(t.path).c_str()), 0);
                const RunResult r = update_on(unit, t.action, image, via);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(S_ISREG(mode_of(unit, t.path)));
                if (S_ISREG(mode_of(unit, t.path))) {
                    EXPECT_EQ(unit.read_bytes(t.path), t.placed);
                }
                if (dangling) {
                    EXPECT_FALSE(unit.exists(victim));
                } else {
                    EXPECT_EQ(unit.read_file(victim), "root:*:19000::::::\n");
                }
            }
        }
    }
}
