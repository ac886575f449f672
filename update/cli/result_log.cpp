#include "update/cli/result_log.h"

#include "common/text.h"
#include "platform/temp_file.h"
#include "platform/unit_path.h"
#include "update/bootenv/boot_env.h"
#include "update/flash/bank_marker.h"
#include "update/flash/boot_settings_gate.h"
#include "update/cli/run_lock.h"
#include "update/flash/trial_boot.h"
#include "update/flash/ubi_fit.h"
#include "update/flash/update_run.h"
#include "update/trust/unit_trust.h"
#include "update/trust/version_floor.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// -5 has no text of its own. The last ones belong to signed images, trial
// boots, the version floor, the boot-settings gate, a damaged environment,
// the bank's mark, the single-writer lock (whose refusal is never logged),
// a run stopped by a signal and a UBI image made for another flash.
constexpr std::array<ResultText, 27> result_texts = {{
    {0, "update success!"},
    {-1, "update faild!"},
    {-2, "verify update firmware faild!"},
    {-3, "analysis update firmware faild!"},
    {-4, "update ptb partition faild!"},
    {-6, "update bld partition faild!"},
    {-7, "update hal partition faild!"},
    {-8, "update dsp partition faild!"},
    {-9, "update kernel partition faild!"},
    {-10, "update filesys partition faild!"},
    {-11, "update cmdline faild!"},
    {-12, "kernel 1 version mismatch!"},
    {-13, "kernel 2 version mismatch!"},
    {-14, "ddr dismatch!"},
    {trust::image_changed, "image changed after its signature was checked!"},
    {trial_not_confirmed, "trial boot not confirmed, update refused!"},
    {trial_fell_back, "trial boot failed, unit fell back to the old bank!"},
    {trial_cannot_arm, "trial boot cannot be armed, update refused!"},
    {trust::version_floor_refused, "version floor not met, image refused!"},
    {bank_incomplete_refused, "bank incomplete, switch refused!"},
    {bank_empty_refused, "bank holds no system, switch refused!"},
    {env_not_valid, "no valid boot environment, nothing written!"},
    {bank_mark_failed, "bank mark not stored, nothing written!"},
    {run_locked, "update lock not taken, refused!"},
    {run_interrupted, "update stopped by a signal, boot settings unchanged!"},
    {ubi_misfit, "UBI image does not fit its partition, nothing written!"},
    {weak_pages_refused, "bit-flips on read-back, boot settings unchanged!"},
}};

constexpr std::size_t block_size = 256;

// Writes the whole block: the rest of a short write is written again, so a
// full disk shows as its error. false with errno.
bool write_block(int fd, const std::array<char, block_size>& block)
{
    std::size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::span<const ResultText> result_text_table()
{
    return result_texts;
}

void result_message(std::int32_t code, std::span<char, 256> message)
{
    for (const ResultText& r : result_texts) {
        if (r.code == code) {
            std::snprintf(message.data(), message.size(), "%s\n", r.text);
            return;
        }
    }
    std::snprintf(message.data(), message.size(), "ErrCode(0x%08x) \n", static_cast<std::uint32_t>(code));
}

int upfw_log_write(std::int32_t code, const char* message)
{
    // Written beside its place and renamed there: whatever is at the path,
    // a symbolic link included, is replaced, never written through.
    platform::TempFile log(platform::unit_path(result_log_path).c_str(), platform::placed_file_mode);
    if (!log.valid()) {
        std::perror("open /mnt/nand/upfw.log");
        return -1;
    }

    std::array<char, block_size> block{};
    std::snprintf(block.data(), block.size(), "%d\n", code);
    if (!write_block(log.fd(), block)) {
        std::perror("write /mnt/nand/upfw.log");
        return -1;
    }

    std::fputs(message, stderr);

    block.fill('\0');
    copy_text(block, message);
    if (!write_block(log.fd(), block)) {
        std::perror("write upfw.log");
        return -1;
    }
    // Whoever reads the log after a reboot finds this outcome, not the
    // last one or an empty file.
    if (log.sync() != 0) {
        std::perror("fsync /mnt/nand/upfw.log");
        return -1;
    }
    if (log.place() != 0) {
        std::perror("rename /mnt/nand/upfw.log");
        return -1;
    }
    return static_cast<int>(block.size());
}
