#include "update/cli/driver.h"

#include "common/held_signals.h"
#include "common/text.h"
#include "platform/temp_file.h"
#include "platform/unit_path.h"
#include "update/acceptance/acceptance.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/options.h"
#include "update/cli/progress.h"
#include "update/cli/result_log.h"
#include "update/cli/run_lock.h"
#include "update/cli/status.h"
#include "update/cli/steps.h"
#include "update/flash/bank_marker.h"
#include "update/flash/trial_boot.h"
#include "update/flash/update_run.h"
#include "update/image/image_file.h"
#include "update/image/image_source.h"
#include "update/image/observer_pair.h"
#include "update/trust/block_check.h"
#include "update/trust/image_trust.h"
#include "update/trust/unit_trust.h"
#include "update/trust/version_floor.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

constexpr int image_not_regular = -1;

// How a run ends: its code and, when the result log records it, the
// message for the log (and for stderr, as the log is written). A callee
// fills the message; finish() writes it.
struct Ending {
    int code = 0;
    bool logged = false;
    std::array<char, 256> message{};
};

Ending unlogged(int code)
{
    return {code, false, {}};
}

// Logged with the code's own text.
Ending logged(int code)
{
    Ending e{code, true, {}};
    result_message(code, e.message);
    return e;
}

Ending logged(int code, const char* message)
{
    Ending e{code, true, {}};
    copy_text(e.message, message);
    return e;
}

// The one writer of the result log.
int finish(const Ending& e)
{
    if (e.logged)
        upfw_log_write(e.code, e.message.data());
    return e.code;
}

// What the actions of one run share: the environment, the stream buffer,
// the image, opened once, as given and as opened, and what watches it being
// read.
struct ImageRun {
    BootEnv& env;
    StreamBuffer buffer;
    const RunPlan& plan;
    const char* shown; // messages name the image as given
    const ImageSource& image;
    bool signed_only;
    std::optional<trust::SignedDigests> digests{};
    std::optional<trust::BlockCheck> blocks{};
    std::optional<Progress> progress{};

    bool checked() const { return plan.has('a') || plan.has('u'); }
    PassObserver* digest_observer() { return digests ? &*digests : nullptr; }
    trust::BlockCheck* judge() { return blocks ? &*blocks : nullptr; }
    // What a failed action ends with when the image was not as signed.
    Ending refused_or(int code, Ending otherwise) const
    {
        if (blocks && blocks->failed())
            return logged(trust::image_changed);
        if (blocks && code == trust::image_refused)
            return logged(code, blocks->message());
        return otherwise;
    }
};

// The update run with the signed-digest check, the caller's progress lines,
// both or neither watching it.
int run_update(ImageRun& run)
{
    PassObserver* digests = run.digest_observer();
    if (!run.progress)
        return UPFW_run_update(run.env, run.image, run.buffer, digests, run.judge());
    if (!digests)
        return UPFW_run_update(run.env, run.image, run.buffer, &*run.progress, run.judge());
    ObserverPair both(*digests, *run.progress);
    return UPFW_run_update(run.env, run.image, run.buffer, &both, run.judge());
}

// The bytes of the whole run the progress lines count: those of the
// signature's check when it runs, then those of the update run.
std::uint64_t progress_total(const BootEnv& env, const ImageSource& image, bool signature_checked)
{
    const PlanTotals bytes = plan_totals(env, image);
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
Ending refuse_image_kind(const ImageRun& run)
{
    Ending e{image_not_regular, run.checked(), {}};
    std::snprintf(e.message.data(), e.message.size(),
                  "Image %s is %s, not a regular file: a stream is read from standard input only (update -u -)\n",
                  run.shown, run.image.not_regular());
    if (!e.logged)
        std::fputs(e.message.data(), stderr);
    return e;
}

// Before -a and -u: the signature (a stream's is judged as it is read), the
// version floor and the acceptance check.
Ending check_image(ImageRun& run)
{
    Ending e;
    if (run.signed_only && (run.image.stream() || trust::has_signed_manifest(run.image))) {
        // The manifest before anything else, then each block as it is read.
        if (const int code = run.blocks.emplace().open(run.image); code != 0)
            return logged(code, run.blocks->message());
    } else if (run.signed_only) {
        trust::Manifest manifest;
        Progress* progress = run.progress ? &*run.progress : nullptr;
        if (const int code = trust::verify_image(run.image, manifest, e.message, progress); code != 0)
            return {code, true, e.message};
        run.digests.emplace(manifest);
    }
    if (const int code = check_version_floor(run.image); code != 0)
        return logged(code);
    if (const int code = UPFW_check_hardware(run.env, run.image, e.message); code != 0)
        return {code, true, e.message};
    return e;
}

Ending list_image(const ImageRun& run)
{
    std::printf("List upfw %s infomation.\n", run.shown);
    if (const int result = image_show_info(run.image); result != 0) {
        std::fprintf(stderr, "List upfw %s infomation failed!\n", run.shown);
        return unlogged(result);
    }
    std::array<char, 128> reason{};
    trust::SignedTrailer signed_trailer;
    if (run.blocks)
        std::printf("key id  = %s\n", trust::key_id_text(run.blocks->key_id()).data());
    else if (run.signed_only && !run.image.stream() && trust::read_image_trailer(run.image, signed_trailer, reason) == 0)
        std::printf("key id  = %s\n", trust::key_id_text(signed_trailer.trailer.key_id).data());
    return {};
}

Ending analyse_image(ImageRun& run)
{
    std::printf("Analysis image %s \n", run.shown);
    const int result = image_analysis(run.image, run.buffer, run.digests ? &*run.digests : nullptr, run.judge());
    if (result != 0) {
        Ending e{result, true, {}};
        std::snprintf(e.message.data(), e.message.size(), "Analysis %s faild!\n", run.shown);
        return run.refused_or(result, e);
    }
    return {};
}

Ending install_image(ImageRun& run, const ProgressFd& progress_fd)
{
    std::printf("Begin update %s \n", run.shown);
    const platform::UnitPath log = platform::unit_path(result_log_path);
    if (::access(log.c_str(), F_OK) == 0) {
        std::fputs("Has update, update again!", stderr);
        // For good before the bank is marked: after a cut, a mark beside no
        // log means an update that never reported (update --status).
        (void)platform::remove_for_good(log.c_str());
    }
    if (progress_fd.refused)
        std::fprintf(stderr, "%s=%s ignored: %s\n", progress_fd_variable, progress_fd.value, progress_fd.refused);
    const int code = run_update(run);
    return code != 0 ? run.refused_or(code, logged(code)) : logged(code);
}

// The image's actions in their fixed order, -l, -a, -u, each only when
// asked for, after the checks that -a and -u need.
Ending run_image_actions(ImageRun& run, const ProgressFd& progress_fd)
{
    if (run.image.not_regular())
        return refuse_image_kind(run);
    if (run.image.stream() && run.plan.has('a') && run.plan.has('u')) {
        std::fputs("A stream is read once: -a and -u cannot both read it\n", stderr);
        return unlogged(option_error_exit);
    }
    // Only an update run has progress lines; they start with the signature's
    // check (a file's, on a unit with keys), the first long stretch of the run.
    if (run.plan.has('u') && progress_fd.fd >= 0)
        run.progress.emplace(progress_fd.fd,
                             progress_total(run.env, run.image,
                                            run.signed_only && !run.image.stream() &&
                                                !trust::has_signed_manifest(run.image)));
    if (run.checked()) {
        if (Ending e = check_image(run); e.code != 0)
            return e;
    }
    if (run.plan.has('l')) {
        if (Ending e = list_image(run); e.code != 0)
            return e;
    }
    if (run.plan.has('a')) {
        if (Ending e = analyse_image(run); e.code != 0)
            return e;
    }
    if (!run.plan.has('u'))
        return {};
    return install_image(run, progress_fd);
}

// The command line refused as a whole, before anything is loaded, locked
// or written; 0 when it may run.
int refuse_plan(const RunPlan& plan)
{
    if (plan.too_many) {
        std::fprintf(stderr, "Too many options (at most %zu)\n", max_steps);
        print_usage();
        return option_error_exit;
    }
    // --status only reads.
    if (plan.has(opt_status) && plan.writes()) {
        std::fputs("--status cannot be combined with an option that writes\n", stderr);
        print_usage();
        return option_error_exit;
    }
    return 0;
}

// The steps in command-line order. A failed one is noted in `failed` and
// the next one runs; a refusal by the boot-settings gate ends the run there,
// logged, and so does a signal held through a step's save, once the step
// has been reported. 0 to go on, or the status to end with.
int run_steps(const RunPlan& plan, RunState& state, BootEnv& env, bool& failed)
{
    for (const Step& step : plan.list()) {
        const int r = run_step(step, state, env);
        if (r == step_failed)
            failed = true;
        else if (r == trial_fell_back)
            (void)finish(logged(r));
        else if (r != 0)
            return finish(logged(r));
        if (held_signals::interrupted())
            return run_interrupted;
    }
    return 0;
}

int run_actions(const RunPlan& plan, const RunState& state, BootEnv& env, StreamBuffer buffer,
                const ProgressFd& progress_fd)
{
    // The default image lives on the unit.
    const char* shown = plan.image_path ? plan.image_path : default_image_path;
    const platform::UnitPath default_image = platform::unit_path(default_image_path);
    const char* image_path = plan.image_path ? shown : default_image.c_str();
    // A unit without trusted keys takes images as it always has.
    const bool signed_only = trust::unit_keys() != trust::UnitKeys::none;

    // The fallback is reported and logged; what else was asked for waits
    // for a caller that has seen it.
    if (state.trial_fell_back)
        return trial_fell_back;
    // Installing over a bank on trial would leave no known-good one.
    if (plan.has('u')) {
        if (const int code = check_trial_before_update(env); code != 0)
            return finish(logged(code));
    }
    // The one open of the image: every step below reads this descriptor, so
    // the file at the path cannot be exchanged between two of them.
    const bool reads = plan.has('l') || plan.has('a') || plan.has('u');
    const ImageSource image(reads ? image_path : nullptr);
    ImageRun run{env, buffer, plan, shown, image, signed_only};
    return finish(run_image_actions(run, progress_fd));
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
    RunPlan plan;
    parse_command_line(argc, argv, plan);
    if (const int code = refuse_plan(plan); code != 0)
        return code;
    // One writer at a time: taken before the environment is loaded, held to
    // the end of the run; a run that cannot take it touches nothing.
    const bool may_write = plan.writes();
    UniqueFd run_lock;
    if (const int code = lock_if_writing(may_write, run_lock); code != 0)
        return code;
    // The run's one environment (about 1 MiB with its buffers) and stream
    // buffer, in static storage rather than on the stack; everything below
    // is handed them.
    static BootEnv env;
    static std::array<std::uint8_t, stream_buffer_size> stream_buffer;
    (void)env_load(env); // it reports its own trouble
    // Copies that hold data but fail their CRC are never replaced with the
    // built-in defaults: a run that may write does nothing at all.
    if (env_copies_damaged(env) && may_write) {
        env_report_not_writable(env);
        return finish(logged(env_not_valid));
    }

    // For a machine: the status alone, whatever else was asked.
    const bool status = plan.has(opt_status);
    RunState state;
    bool failed = false;
    if (!status) {
        if (const int code = run_steps(plan, state, env, failed); code != 0)
            return code;
    }
    if (plan.option_error)
        report_option_error(argc, argv);
    if (plan.option_error || failed) {
        print_usage();
        return option_error_exit;
    }
    if (plan.image_path && std::strlen(plan.image_path) > image_path_max) {
        std::fprintf(stderr, "Image path too long (at most %zu characters): %s\n", image_path_max, plan.image_path);
        return option_error_exit;
    }
    if (status)
        return print_status(env) == 0 ? 0 : option_error_exit;
    return run_actions(plan, state, env, stream_buffer, progress_fd);
}
