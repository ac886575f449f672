#include "update/cli/driver.h"

#include "common/held_signals.h"
#include "platform/unit_path.h"
#include "update/acceptance/acceptance.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/options.h"
#include "update/cli/progress.h"
#include "update/cli/result_log.h"
#include "update/flash/bank_marker.h"
#include "update/cli/run_lock.h"
#include "update/cli/status.h"
#include "update/flash/trial_boot.h"
#include "update/flash/update_run.h"
#include "update/image/observer_pair.h"
#include "update/image/image_file.h"
#include "update/image/image_source.h"
#include "update/trust/image_trust.h"
#include "update/trust/unit_trust.h"
#include "update/trust/version_floor.h"

#include <array>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace {

constexpr int image_not_regular = -1;

// The update run with the signed-digest check, the caller's progress lines,
// both or neither watching it.
int run_update(const ImageSource& image, PassObserver* digests, StreamJudge* judge, Progress* progress)
{
    if (!progress)
        return UPFW_run_update(image, digests, judge);
    if (!digests)
        return UPFW_run_update(image, progress, judge);
    ObserverPair both(*digests, *progress);
    return UPFW_run_update(image, &both, judge);
}

// The bytes of the whole run the progress lines count: those of the
// signature's check when it runs, then those of the update run.
std::uint64_t progress_total(const ImageSource& image, bool signature_checked)
{
    const PlanTotals bytes = plan_totals(image);
    const std::uint64_t signature = signature_checked ? trust::signed_byte_count(image) : 0;
    return signature + bytes.verify + 2 * bytes.flash;
}

// The unit's version floor against the image's header. One whose header
// cannot be read is left to the acceptance check, which refuses it in its
// own words.
int check_version_floor(const ImageSource& image)
{
    if (!image.header_whole())
        return 0;
    return trust::check_version_floor(decode_image_header(image.raw_header()));
}

// Only "-" reads a stream: a path that names anything but a regular file
// is refused before anything reads it. Logged as the acceptance check logs
// an image that cannot be opened; a list writes no log.
int refuse_image_kind(const ImageSource& image, const char* shown, bool logged)
{
    std::array<char, 256> message{};
    std::snprintf(message.data(), message.size(),
                  "Image %s is %s, not a regular file: a stream is read from standard input only (update -u -)\n",
                  shown, image.not_regular());
    if (logged)
        upfw_log_write(image_not_regular, message.data());
    else
        std::fputs(message.data(), stderr);
    return image_not_regular;
}

} // namespace

int run_update_tool(int argc, char* argv[])
{
    // First: SIGPIPE ignored, temporary files removed by a signal that ends
    // the run, and one held through a save or the boot loader's write
    // taking effect only once everything below has been logged and printed.
    const held_signals::Run signals;
    // Before anything is opened, so a number the caller left free is never
    // taken for its descriptor.
    const ProgressFd progress_fd = progress_fd_from_env();
    // --status only reads: beside an option that writes, it is a usage
    // error before anything is loaded, locked or written.
    if (const CommandLineKind kind = command_line_kind(argc, argv); kind.status && kind.writes) {
        std::fputs("--status cannot be combined with an option that writes\n", stderr);
        print_usage();
        return option_error_exit;
    }
    // One writer at a time: taken before the environment is loaded, held to
    // the end of the run; a run that cannot take it touches nothing.
    UniqueFd run_lock;
    if (const int code = lock_if_writing(argc, argv, run_lock); code != 0)
        return code;
    const bool env_loaded = env_load() == 0; // it reports its own trouble
    // Copies that hold data but fail their CRC are never replaced with the
    // built-in defaults: a run that may write does nothing at all.
    if (env_copies_damaged() && run_may_write(argc, argv)) {
        env_report_not_writable();
        std::array<char, 256> message{};
        result_message(env_not_valid, message);
        upfw_log_write(env_not_valid, message.data());
        return env_not_valid;
    }

    RunState state;
    if (const int status = parse_arguments(argc, argv, state); status != 0)
        return status;
    // For a machine: the status alone, whatever else was asked.
    if (state.status)
        return print_status(env_loaded) == 0 ? 0 : option_error_exit;

    // Messages name the image as given; the default one lives on the unit.
    const char* shown = state.image_path.data();
    const platform::UnitPath default_image = platform::unit_path(default_image_path);
    const char* image_path = state.image_path_given ? shown : default_image.c_str();
    std::array<char, 256> message{};
    // A unit without trusted keys takes images as it always has.
    const bool signed_only = trust::unit_keys() != trust::UnitKeys::none;
    std::optional<trust::SignedDigests> digests;

    // The fallback is reported and logged; what else was asked for waits
    // for a caller that has seen it.
    if (state.trial_fell_back)
        return trial_fell_back;
    // Installing over a bank on trial would leave no known-good one.
    if (state.update) {
        if (const int code = check_trial_before_update(); code != 0) {
            result_message(code, message);
            upfw_log_write(code, message.data());
            return code;
        }
    }

    // The one open of the image: every step below reads this descriptor, so
    // the file at the path cannot be exchanged between two of them.
    const ImageSource image(state.list || state.analysis || state.update ? image_path : nullptr);
    if (image.not_regular())
        return refuse_image_kind(image, shown, state.analysis || state.update);
    if (image.stream() && state.analysis && state.update) {
        std::fputs("A stream is read once: -a and -u cannot both read it\n", stderr);
        return option_error_exit;
    }
    // A stream cannot be checked before it is read: on a unit with keys
    // every byte is hashed as it passes, and the stream is judged at its end,
    // before anything is kept.
    std::optional<trust::StreamCheck> stream_check;
    const bool check_signature = signed_only && !image.stream() && (state.analysis || state.update);
    // Only an update run has progress lines; they start with the signature's
    // check, the first long stretch of the run.
    std::optional<Progress> progress;
    if (state.update && progress_fd.fd >= 0)
        progress.emplace(progress_fd.fd, progress_total(image, check_signature));

    if (state.analysis || state.update) {
        if (signed_only && image.stream()) {
            stream_check.emplace(image);
        } else if (check_signature) {
            trust::Manifest manifest;
            const int code = trust::verify_image(image, manifest, message, progress ? &*progress : nullptr);
            if (code != 0) {
                upfw_log_write(code, message.data());
                return code;
            }
            digests.emplace(manifest);
        }
        if (const int code = check_version_floor(image); code != 0) {
            result_message(code, message);
            upfw_log_write(code, message.data());
            return code;
        }
        const int code = UPFW_check_hardware(image, message);
        if (code != 0) {
            upfw_log_write(code, message.data());
            return code;
        }
    }

    if (state.list) {
        std::printf("List upfw %s infomation.\n", shown);
        const int result = image_show_info(image);
        if (result != 0) {
            std::fprintf(stderr, "List upfw %s infomation failed!\n", shown);
            return result;
        }
        std::array<char, 128> reason{};
        trust::SignedTrailer signed_trailer;
        if (signed_only && !image.stream() && trust::read_image_trailer(image, signed_trailer, reason) == 0)
            std::printf("key id  = %s\n", trust::key_id_text(signed_trailer.trailer.key_id).data());
    }

    if (state.analysis) {
        std::printf("Analysis image %s \n", shown);
        const int result =
            image_analysis(image, digests ? &*digests : nullptr, stream_check ? &*stream_check : nullptr);
        if (stream_check && result == trust::image_refused) {
            upfw_log_write(result, stream_check->message());
            return result;
        }
        if (result != 0) {
            std::snprintf(message.data(), message.size(), "Analysis %s faild!\n", shown);
            upfw_log_write(result, message.data());
            return result;
        }
    }

    if (!state.update) {
        env_free();
        return 0;
    }

    std::printf("Begin update %s \n", shown);
    const platform::UnitPath log = platform::unit_path(result_log_path);
    if (::access(log.c_str(), F_OK) == 0) {
        std::fputs("Has update, update again!", stderr);
        ::unlink(log.c_str());
    }

    if (progress_fd.refused)
        std::fprintf(stderr, "%s=%s ignored: %s\n", progress_fd_variable, progress_fd.value, progress_fd.refused);
    const int code = run_update(image, digests ? &*digests : nullptr, stream_check ? &*stream_check : nullptr,
                                progress ? &*progress : nullptr);
    if (stream_check && code == trust::image_refused) {
        upfw_log_write(code, stream_check->message());
        return code;
    }
    result_message(code, message);
    upfw_log_write(code, message.data());
    return code;
}
