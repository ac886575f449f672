// An update from a stream: the input's image bytes go through a pipe,
// opened by path as `update -u FIFO` opens it, and UPFW_run_update installs
// them on a simulated camera, on a unit with or without a trusted key (the
// stream's manifest checked first and each block as it passes, by
// BlockCheck, as the driver does).
// Input fields: control, the image bytes.
// Control bits: 0 the unit trusts the seeds' key, 1 the running bank is 2,
// 2 every entry's CRC is made to match the bytes it covers.
// Invariants: a run that fails leaves the boot settings and the boot-loader
// partition as they were; one that succeeds names the other bank in both
// settings, and on a unit with a key the same bytes in a regular file pass
// the manifest and block checks.

#include "fuzz/fuzz_key.h"
#include "fuzz/fuzz_unit.h"
#include "tests/support/stream_buffer.h"
#include "tests/support/sim_camera.h"
#include "update/bootenv/boot_env.h"
#include "update/flash/bank_name.h"
#include "update/flash/partition_table.h"
#include "update/flash/update_run.h"
#include "update/image/image_source.h"
#include "update/trust/block_check.h"
#include "update/trust/unit_trust.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Small partitions: the camera is built again for every input.
CameraSetup camera(int bank)
{
    CameraSetup setup;
    setup.bank = bank;
    setup.uboot_size = camera_block;
    setup.ker_size = 2 * camera_block;
    setup.fs_size = 2 * camera_block;
    return setup;
}

// What a failed run must leave as it was.
struct BootState {
    std::string bootargs;
    std::string bootcmd;
    std::vector<std::uint8_t> boot_loader;
};

BootState boot_state(BootEnv& env, const SimUnit& unit)
{
    fuzz_check(env_load(env) == 0, "the boot environment loads after a run");
    const char* args = env_get(env, "bootargs");
    const char* cmd = env_get(env, "bootcmd");
    return {args ? args : "", cmd ? cmd : "", unit.read_bytes("/dev/mtd0")};
}

// Writes everything into fd, then closes it; stops early when the reader
// has gone (EPIPE, SIGPIPE being ignored).
void write_all(int fd, std::span<const std::uint8_t> data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

bool ignore_sigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Runs the update on the bytes read through a pipe.
int run_from_pipe(BootEnv& env, std::span<const std::uint8_t> bytes, bool keyed)
{
    std::array<int, 2> fds{};
    fuzz_check(::pipe2(fds.data(), O_CLOEXEC) == 0, "a pipe can be made");
    std::thread writer(write_all, fds[1], bytes);
    int result = 0;
    {
        // Standard input, as update -u - reads it; the pipe's first read
        // end closes at once, so the writer sees EPIPE once the source is
        // gone.
        if (fds[0] != STDIN_FILENO) {
            fuzz_check(::dup2(fds[0], STDIN_FILENO) == STDIN_FILENO, "the pipe becomes standard input");
            ::close(fds[0]);
        }
        const ImageSource image("-");
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        fuzz_check(null_fd >= 0 && ::dup2(null_fd, STDIN_FILENO) == STDIN_FILENO, "standard input lets the pipe go");
        if (null_fd != STDIN_FILENO)
            ::close(null_fd);
        fuzz_check(image.opened() && image.stream(), "a pipe opens as a stream");
        std::optional<trust::BlockCheck> check;
        if (keyed)
            result = check.emplace().open(image);
        if (result == 0)
            result = UPFW_run_update(env, image, test_stream_buffer(), nullptr, check ? &*check : nullptr);
    }
    writer.join();
    return result;
}

// Whether the bytes, as a regular file, pass the check of a file on a unit
// with keys.
bool signed_by_trusted_key(const SimUnit& unit, const std::vector<std::uint8_t>& bytes)
{
    unit.write_bytes("/stream-copy.bin", bytes);
    const ImageSource copy(unit.path("/stream-copy.bin").c_str());
    trust::BlockCheck check;
    if (check.open(copy) != 0)
        return false;
    // Every entry, each block through the check.
    std::array<std::uint8_t, 4096> buf;
    for (const ImageEntry& e : decode_image_header(copy.raw_header()).entries) {
        for (std::uint32_t at = 0; e.present() && at < e.size; at += static_cast<std::uint32_t>(buf.size())) {
            const std::size_t n = std::min<std::size_t>(buf.size(), e.size - at);
            if (!copy.read_exact({buf.data(), n}, std::uint64_t{e.offset} + at))
                return false;
        }
    }
    return true;
}

char stored_bank(char* digit)
{
    return digit ? *digit : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The run's environment, kept for every input (it is about 1 MiB); each
    // load starts it afresh.
    static BootEnv env;
    [[maybe_unused]] static const bool ready = ignore_sigpipe();
    SimUnit& unit = fuzz_unit();
    const auto fields = fuzz_fields(data, size, 2);
    const std::uint8_t flags = fuzz_flags(fields[0]);
    const bool keyed = flags & 1;
    const int running = flags & 2 ? 2 : 1;
    std::vector<std::uint8_t> image(fields[1].begin(), fields[1].end());
    if (flags & 4)
        fuzz_fix_crcs(image);

    add_camera(unit, camera(running));
    if (keyed) {
        unit.make_dir(trust::trusted_key_dir);
        unit.write_file(std::string(trust::trusted_key_dir) + "/fuzz.pub", fuzz_public_key);
    }
    const BootState before = boot_state(env, unit);

    if (run_from_pipe(env, image, keyed) != 0) {
        const BootState after = boot_state(env, unit);
        fuzz_check(after.bootargs == before.bootargs && after.bootcmd == before.bootcmd,
                   "a failed run leaves the boot settings as they were");
        fuzz_check(after.boot_loader == before.boot_loader, "a failed run leaves the boot loader as it was");
    } else {
        (void)boot_state(env, unit);
        FirmwareRecordTable table;
        (void)get_env_mtd_table(env, table);
        const char other = running == 1 ? '2' : '1';
        fuzz_check(stored_bank(kernel_bank_digit(table.bootcmd)) == other &&
                       stored_bank(rootfs_bank_digit(table.bootargs)) == other,
                   "an update names the other bank in both settings");
        if (keyed)
            fuzz_check(signed_by_trusted_key(unit, image), "a stream installed on a unit with a key was signed by it");
    }
    return 0;
}
