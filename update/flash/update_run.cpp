#include "update/flash/update_run.h"

#include "common/crc32.h"
#include "common/held_signals.h"
#include "common/unique_fd.h"
#include "platform/unit_path.h"
#include "update/flash/bank_marker.h"
#include "update/flash/bank_name.h"
#include "update/flash/boot_settings_gate.h"
#include "update/flash/clean_memory.h"
#include "update/flash/flash_check.h"
#include "update/flash/nand_writer.h"
#include "update/flash/old_boot_loader.h"
#include "update/flash/partition_table.h"
#include "update/flash/tool_file.h"
#include "update/flash/trial_boot.h"
#include "update/flash/ubi_fit.h"
#include "update/image/entry_limits.h"
#include "update/image/image_file.h"
#include "update/image/image_format.h"
#include "update/image/image_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Where a boot loader is staged when the kernel cannot keep it in memory.
constexpr const char* staging_dir = "/tmp";

constexpr std::uint32_t third_number(FirmwareVersion v) { return (v >> 8) & 0xFF; }

// What the read-backs leave for the save that switches.
struct ReadBackNotes {
    RecordsDue due{};           // records verified
    std::uint32_t bitflips = 0; // corrected on read-back, all partitions
};

// What the steps of one run share once the plan is made.
struct Execution {
    BootEnv& env;
    StreamBuffer buffer;
    const ImageSource& image;
    const ImageHeader& header;
    const FlashPlan& plan;
    FirmwareRecordTable& table;
    PassObserver* observer;
    int staging; // the boot loader's checked copy, -1 when none is planned
    ReadBackNotes& notes;
    bool boot_loader_in_place = false; // the planned boot loader is on flash already
};

// The version of the boot loader in place, 0 without a record.
FirmwareVersion installed_boot_loader(const FirmwareRecordTable& table) { return table.records[part_uboot].version; }

void print_target(const FlashTarget& t, int slot)
{
    auto date = split_date(t.date);
    std::printf("Update %s partition:[%d]\n", t.name.data(), slot);
    std::printf("dev \t    = %s\n", t.dev.data());
    std::printf("offset   = 0x%08X\n", t.offset);
    std::printf("size\t    = 0x%08X (%d K)\n", t.size, static_cast<int>(t.size / 1024));
    std::printf("addr\t    = 0x%08X\n", t.addr);
    std::printf("flag\t    = 0x%08X\n", t.flag);
    std::printf("date\t    = %d/%d/%d\n\n", date.year, date.month, date.day);
    std::printf("version = %s\n\n", version_text(t.version).c_str());
}

// One pass of bytes under the observer, when there is one. 0, or the
// observer's result; work's own result goes to result.
template <class Work>
int watched(PassObserver* observer, const Pass& pass, int& result, Work work)
{
    // Each pass is a step: a held signal ends the run before the next one.
    if (held_signals::interrupted())
        return run_interrupted;
    if (observer)
        observer->begin(pass);
    result = work();
    return observer ? observer->end(result == 0) : 0;
}

// A stream's entry unlike its header is an image fault, told as the check
// of an image file tells it. Returns -2.
int stream_entry_crc_failed(const ImageEntry& entry)
{
    std::fprintf(stderr, "check_img_crc %s failed\n", entry.name.data());
    std::fprintf(stderr, "Verify update firmware faild!\n");
    return -2;
}

// Copies the bytes of a stream's entry into out while its CRC is computed.
// 0, or -2 after a message.
int copy_checked(const ImageSource& image, int slot, int out, const ImageEntry& entry, StreamBuffer buffer)
{
    const EntryCopy c = copy_entry(image, out, entry, {PassKind::read, slot, entry.name.data(), entry.size}, buffer);
    if (c.copied != 0)
        return -2;
    return c.matches ? 0 : stream_entry_crc_failed(entry);
}

// The CRC of the bytes a pass moves, passed on to the run's observer: a
// stream's entry is checked as it is written, so that the read-back after
// it judges the flash alone.
class ArrivingCrc final : public PassObserver {
public:
    explicit ArrivingCrc(PassObserver* next) : next_(next) {}
    void begin(const Pass& pass) override
    {
        if (next_)
            next_->begin(pass);
    }
    void bytes(std::span<const std::uint8_t> data) override
    {
        crc_ = crc32_update(crc_, data.data(), data.size());
        count_ += data.size();
        if (next_)
            next_->bytes(data);
    }
    int end(bool complete) override { return next_ ? next_->end(complete) : 0; }
    bool judges() const override { return next_ && next_->judges(); }
    bool matches(const ImageEntry& entry) const { return count_ == entry.size && crc_ == entry.crc32; }

private:
    PassObserver* next_;
    std::uint32_t crc_ = 0;
    std::uint64_t count_ = 0;
};

// The verified file's tool entries are copied beside the tool file, under
// the observer when it judges bytes; the copy is placed at the end.
// 0, -1 after a message, or the observer's result.
int stage_tool_file(const Execution& run, ToolFile& tool)
{
    PassObserver* watch = run.observer && run.observer->judges() ? run.observer : nullptr;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        if (run.plan.use[slot] != EntryUse::tool)
            continue;
        const ImageEntry& e = run.header.entries[slot];
        if (tool.open(watch ? ToolFile::Messages::plain : ToolFile::Messages::output_step) != 0)
            return -1;
        // The file's CRCs were checked before the run began.
        const EntryCopy c =
            copy_entry(run.image, tool.fd(), e, {PassKind::read, slot, tool_file_path, e.size}, run.buffer, watch);
        if (c.verdict != 0)
            return c.verdict;
        if (c.copied != 0) {
            std::perror("Read tool failed!!!!");
            return -1;
        }
    }
    return 0;
}

// Whether the partition holds the entry's bytes already, as the read-back
// would find them.
bool already_holds(const FlashTarget& target, const ImageEntry& entry, StreamBuffer buffer)
{
    std::uint32_t crc = 0;
    return read_flash_crc(target.dev.data(), target.size, crc, buffer) == 0 && crc == entry.crc32;
}

// A file in memory for the boot loader's bytes, or, on kernels without
// memfd_create, an unlinked file in /tmp. Invalid after a message.
UniqueFd open_staging_file()
{
    UniqueFd fd(::memfd_create("boot-loader", MFD_CLOEXEC));
    if (fd.valid())
        return fd;
    if (errno != ENOSYS && errno != EINVAL) {
        std::perror("memfd_create");
        return fd;
    }
    const platform::UnitPath dir = platform::unit_path(staging_dir);
    fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid())
        return fd;
    // Older kernels and some file systems have no O_TMPFILE either.
    std::array<char, sizeof(platform::UnitPath::text) + 32> name{};
    std::snprintf(name.data(), name.size(), "%s/upfw-boot-loader.XXXXXX", dir.c_str());
    // Unnamed again before any signal can end the process.
    held_signals::with_all_held([&] {
        fd.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (fd.valid())
            ::unlink(name.data());
    });
    if (!fd.valid())
        std::fprintf(stderr, "stage boot loader in %s: %s\n", staging_dir, std::strerror(errno));
    return fd;
}

// The boot loader has a single copy: its bytes are read into the staging
// file and checked there, by their CRC and by the observer's judgement,
// before the partition is erased, and written from that copy. An image file
// changed or cut after its check never reaches the partition. 0 with the
// staging file holding the bytes, the writer's code for bytes it could not
// read (9), -2 for bytes that are not the entry's, or the observer's result.
int stage_boot_loader(const Execution& run, const PlannedWrite& w)
{
    const FlashTarget& target = w.target;
    const ImageEntry& entry = run.header.entry(w.kind);
    // Each pass is a step: a held signal ends the run before the next one.
    if (held_signals::interrupted())
        return run_interrupted;
    const EntryCopy c = copy_entry(run.image, run.staging, entry,
                                   {PassKind::read, static_cast<int>(w.kind), target.name.data(), target.size},
                                   run.buffer, run.observer);
    if (c.verdict != 0)
        return c.verdict;
    if (c.copied != 0)
        return 9;
    if (!c.matches) {
        std::fprintf(stderr, "check_img_crc %s failed\n", entry.name.data());
        return -2;
    }
    return 0;
}

// Corrected bit-flips of a read-back that matched, counted for the
// switch. A root filesystem's are left to UBI, which scrubs such blocks;
// the kernel and the boot loader are read by the boot loader as they are,
// so pages that needed correction as soon as they were written refuse the
// switch. 0, or weak_pages_refused after a message.
int judge_bitflips(ReadBackNotes& notes, ImageKind kind, const FlashTarget& target, const ReadBackEcc& ecc)
{
    notes.bitflips += ecc.corrected;
    if (ecc.corrected == 0 || kind == ImageKind::fs)
        return 0;
    std::fprintf(stderr, "%s needed bit-flips corrected right after it was written: not switched to\n",
                 target.name.data());
    return weak_pages_refused;
}

// Writes target from source, then reads it back with check; arriving, when
// given, is the entry whose CRC the written bytes must have before the
// read-back; runs, when given, sees each run before it is written.
// 0, the writer's code with 0x800, -2 for bytes that are not the entry's,
// the check's code, or the observer's or the run check's result.
template <class Check>
int write_and_check(const ImageSource& source, const FlashTarget& target, int slot, StreamBuffer buffer,
                    PassObserver* observer, Check check, const ImageEntry* arriving = nullptr,
                    EraseScope scope = EraseScope::partition, RunCheck* runs = nullptr)
{
    ArrivingCrc arrived(observer);
    PassObserver* writing = arriving ? &arrived : observer;
    int r = 0;
    if (int verdict = watched(writing, {PassKind::write, slot, target.name.data(), target.size}, r,
                              [&] { return nand_flash_write_file(source, target, buffer, {writing, scope, runs}); });
        verdict != 0)
        return verdict;
    if (r < 0)
        return r;
    if (r != 0)
        return r | 0x800;
    if (arriving && !arrived.matches(*arriving))
        return stream_entry_crc_failed(*arriving);
    (void)clean_memory();
    if (int verdict = watched(observer, {PassKind::read_back, slot, target.name.data(), target.size}, r, check);
        verdict != 0)
        return verdict;
    return r;
}

// Writes one planned partition and reads it back, storing its record; a
// boot loader is written from its checked copy, staged here for a file,
// into only the blocks it needs, and the old one is put back when that
// write cannot complete. 0, the writer's code with 0x800, the checker's
// code, or the observer's (negative) result.
int install_target(const Execution& run, const PlannedWrite& w)
{
    (void)clean_memory();
    const ImageEntry& entry = run.header.entry(w.kind);
    const bool boot_loader = is_boot_loader(w.kind);
    // The boot loader has a single copy and a cut while it is rewritten
    // bricks the unit: one that is in place already is only recorded.
    if (boot_loader && run.boot_loader_in_place) {
        std::printf("%s already holds this image, write skipped\n", w.target.name.data());
        return note_flash_record(w.target, run.table.records, run.notes.due);
    }
    if (boot_loader && !run.image.stream()) {
        if (int r = stage_boot_loader(run, w); r != 0)
            return r < 0 ? r : r | 0x800;
    }
    OldBootLoader old;
    if (boot_loader) {
        old.copy = open_staging_file();
        if (!old.copy.valid())
            return 9 | 0x800;
        // A page that cannot be read is a read-back fault, the rest the
        // writer's; nothing is erased then.
        if (int r = keep_old_boot_loader(w.target.dev.data(), old, run.buffer); r != 0)
            return r == 12 ? r : r | 0x800;
    }
    FlashTarget from_copy = w.target;
    from_copy.offset = 0;
    // The staged copy as an image of its own, read from its start.
    const ImageSource copy =
        boot_loader ? ImageSource(UniqueFd(::fcntl(run.staging, F_DUPFD_CLOEXEC, 0))) : ImageSource();
    const FlashTarget& target = boot_loader ? from_copy : w.target;
    // A boot loader erased but not yet written back bricks the unit.
    const held_signals::CriticalSection held(boot_loader);
    ReadBackEcc ecc;
    const int r = write_and_check(
        boot_loader ? copy : run.image, target, static_cast<int>(w.kind), run.buffer, run.observer,
        [&] {
            return check_flash_image(target, entry.crc32, run.table.records, run.notes.due, run.buffer, run.observer,
                                     &ecc);
        },
        nullptr, boot_loader ? EraseScope::entry : EraseScope::partition);
    if (boot_loader && r > 0 && (r & 0x800) != 0 && !write_left_partition_untouched(r & 0xFF))
        put_old_boot_loader_back(target, old, run.buffer);
    return r != 0 ? r : judge_bitflips(run.notes, w.kind, w.target, ecc);
}

// Every planned partition in its order, the boot loader last; a stream's
// bank was written as its bytes passed and is only recorded here.
// 0, or the run's result.
int write_partitions(const Execution& run)
{
    for (const PlannedWrite& w : run.plan.written()) {
        if (held_signals::interrupted())
            return run_interrupted;
        int r = 0;
        if (run.image.stream() && !is_boot_loader(w.kind)) {
            r = note_flash_record(w.target, run.table.records, run.notes.due);
        } else {
            print_target(w.target, static_cast<int>(w.kind));
            r = install_target(run, w);
        }
        if (r < 0)
            return r;
        if (r != 0)
            return r | w.bit;
    }
    return 0;
}

// One entry of a stream as its bytes pass: the bank's partitions written
// and read back, the boot loader and the tool file staged, the rest's CRC
// checked. 0, or the run's result.
int pass_stream_entry(const Execution& run, int slot, ToolFile& tool)
{
    const ImageEntry& entry = run.header.entries[slot];
    int out = -1;
    switch (run.plan.use[slot]) {
    case EntryUse::skip:
        return 0; // passed over as the next entry is read
    case EntryUse::check:
        if (check_entry_crc(run.image, slot, entry, run.buffer) != 0) {
            std::fprintf(stderr, "Verify update firmware faild!\n");
            return -2;
        }
        return 0;
    case EntryUse::write: {
        const PlannedWrite& w = *run.plan.write_of(static_cast<ImageKind>(slot));
        print_target(w.target, slot);
        (void)clean_memory();
        // A file's root filesystem was checked before the first erase; a
        // stream's is checked block by block as it arrives.
        UbiStreamFit fit(run.image, w.target);
        ReadBackEcc ecc;
        int r = write_and_check(
            run.image, w.target, slot, run.buffer, run.observer,
            [&] { return check_flash_data(w.target, entry.crc32, run.buffer, run.observer, &ecc); }, &entry,
            EraseScope::partition, w.kind == ImageKind::fs ? &fit : nullptr);
        if (r == 0)
            r = judge_bitflips(run.notes, w.kind, w.target, ecc);
        return r > 0 ? r | w.bit : r;
    }
    case EntryUse::boot_loader:
        out = run.staging;
        break;
    case EntryUse::tool:
        if (tool.open(ToolFile::Messages::plain) != 0)
            return -1;
        out = tool.fd();
        break;
    }
    return copy_checked(run.image, slot, out, entry, run.buffer);
}

// A stream, read once: its entries in their order, then its end and the
// judge's verdict, before anything is recorded, placed or switched.
// 0, or the run's result.
int pass_stream(const Execution& run, ToolFile& tool, StreamJudge* judge)
{
    for (const int slot : run.plan.order.entries()) {
        if (int r = pass_stream_entry(run, slot, tool); r != 0)
            return r;
    }
    switch (run.image.drain(stream_tail_max, run.buffer)) {
    case 0:
        break;
    case 1:
        std::fprintf(stderr, "More than %llu bytes follow the last entry of the stream\n",
                     static_cast<unsigned long long>(stream_tail_max));
        return -2;
    default:
        std::perror("read output imager");
        return -2;
    }
    return judge ? judge->verdict() : 0;
}

// Stores the edited settings, the trial change, the records of the
// partitions written and the end of the bank's mark in one save: the last
// step. 0, or the run's result.
int store_boot_settings(const Execution& run, const TrialSave& trial)
{
    std::array<EnvAssignment, max_extra_assignments> extra{};
    std::array<std::array<char, 128>, partition_count> texts{};
    std::array<char, 16> bitflips{};
    std::size_t count = 0;
    extra[count++] = unmark_incomplete_bank;
    std::snprintf(bitflips.data(), bitflips.size(), "%u", run.notes.bitflips);
    extra[count++] = {bitflips_variable, run.notes.bitflips != 0 ? bitflips.data() : nullptr};
    for (int i = 0; i < partition_count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (run.notes.due[at] && record_assignment(i, run.table.records[at], texts[at], extra[count]) == 0)
            ++count;
    }
    int stored = 0;
    if (int verdict = watched(run.observer, {PassKind::settings, -1, "env", 1}, stored,
                              [&] {
                                  return set_boot_args(run.env, run.table, &trial,
                                                       std::span<const EnvAssignment>(extra.data(), count));
                              });
        verdict != 0)
        return verdict;
    // The gate's refusal keeps its own code: nothing was stored.
    if (stored == bank_incomplete_refused || stored == bank_empty_refused)
        return stored;
    if (stored != 0) {
        std::fprintf(stderr, "set boot args  faild!\n");
        return 18;
    }
    return 0;
}

// The image's CRCs (a file's all at once, a stream's as they pass) and its
// header. 0, or the run's result.
int read_header(const ImageSource& image, StreamBuffer buffer, PassObserver* observer, ImageHeader& header)
{
    if (!image.stream() && check_img_crc(image, buffer, observer) != 0) {
        std::fprintf(stderr, "Verify update firmware faild!\n");
        return -2;
    }
    RawImageHeader raw{};
    if (read_image_header(image, raw) != 0) {
        std::fprintf(stderr, "image_get_header_info faild!\n");
        return -1;
    }
    if (int verdict = observe_header(observer, image); verdict != 0)
        return verdict;
    header = decode_image_header(raw);
    return 0;
}

// Sizes before bytes: a stream's entries must follow one another, and no
// entry may exceed what its kind allows. 0, or -2 after a message.
int check_entries(const ImageSource& image, const ImageHeader& header)
{
    if (image.stream()) {
        if (const int slot = stream_order(header).out_of_order; slot >= 0) {
            std::fprintf(stderr,
                         "Entry %s at 0x%08X overlaps what comes before it: a stream needs the entries in "
                         "ascending order, apart\n",
                         image_kind_names[static_cast<std::size_t>(slot)], header.entries[slot].offset);
            std::fprintf(stderr, "Verify update firmware faild!\n");
            return -2;
        }
    }
    if (check_entry_limits(header) != 0) {
        std::fprintf(stderr, "Verify update firmware faild!\n");
        return -2;
    }
    return 0;
}

// Every entry the plan writes against its partition's good blocks, and a
// file's root filesystem against the flash its UBI headers were made for
// (a stream's is checked as it arrives), before anything is placed,
// staged, marked or erased. 0, ubi_misfit, or
// the writer's code with 0x800 and the partition's bit.
int check_destinations(const ImageSource& image, const FlashPlan& plan)
{
    for (const PlannedWrite& w : plan.written()) {
        int r = check_partition_room(w.target.dev.data(), w.target.size);
        if (r == 0 && w.kind == ImageKind::fs && !image.stream())
            r = check_ubi_fit(image, w.target);
        if (r != 0)
            return r < 0 ? r : r | 0x800 | w.bit;
    }
    return 0;
}

// The tables the run was planned from, reported on where the run has
// always reported them. 0, or -4 after a message.
int report_tables(int table_loaded, int mtd_found)
{
    std::puts("Get old ptb information!");
    if (table_loaded < 0) {
        std::fprintf(stderr, "flprog_get_part_table faild!\n");
        return -4;
    }
    std::puts("Get mtd device information!");
    if (mtd_found != 0) {
        std::fprintf(stderr, "get_mtd_info faild!\n");
        return -4;
    }
    return 0;
}

void print_boot_loader_check(const ImageHeader& header, FirmwareVersion installed)
{
    const ImageEntry& bld = header.entry(ImageKind::bld);
    std::printf("1111start to check UPFW_BLD===(%d, %d, %d, %d, %d, %d)\n", static_cast<int>(bld.size),
                static_cast<int>(bld.offset), static_cast<int>(third_number(bld.version)),
                static_cast<int>(third_number(installed)), static_cast<int>(bld.version),
                static_cast<int>(installed));
}

// From the planned switch to its end: the staging file, the image's own
// refusals, the bank's mark, the bytes, the tool file and the settings.
// 0, or the run's result.
int execute(const Execution& run, int running, const TrialSave& trial, ToolFile& tool, StreamJudge* judge)
{
    if (run.plan.refusal == -10)
        std::fprintf(stderr, "No filesys image!\n");
    if (run.plan.refusal != 0)
        return run.plan.refusal;
    // From here the idle bank is no longer what it was until the switch,
    // and the records of its partitions name what is going. The boot
    // loader's record stays until the switch replaces it: a boot loader is
    // only ever written to match that record, and a run that ends before
    // the boot loader is erased leaves the old one in place.
    std::array<const char*, max_rewritten> rewritten{};
    std::size_t count = 0;
    for (const PlannedWrite& w : run.plan.written()) {
        if (w.target.name[0] != '\0' && !is_boot_loader(w.kind) && count < rewritten.size())
            rewritten[count++] = w.target.name.data();
    }
    if (mark_bank_incomplete(run.env, running == 1 ? 2 : 1, std::span<const char* const>(rewritten.data(), count)) !=
        0)
        return bank_mark_failed;
    int r = run.image.stream() ? pass_stream(run, tool, judge) : 0;
    if (r == 0)
        r = write_partitions(run);
    if (r == 0)
        r = tool.place();
    return r != 0 ? r : store_boot_settings(run, trial);
}

// The way back to the old bank is made from its settings, before the
// switch edits them. 0, or the code.
int switch_banks(const BootEnv& env, FirmwareRecordTable& table, int running, TrialSave& trial)
{
    if (int r = prepare_trial(env, table, running, trial); r != 0)
        return r;
    // A pending update's settings name the idle bank already.
    return trial.replaces_pending ? check_idle_bank(table.bootargs.data(), table.bootcmd.data(), running)
                                  : switch_to_idle_bank(table.bootargs, table.bootcmd, running);
}

// A boot loader is always written from a checked copy; where none can be
// made, the run ends before the first write. staging holds the copy's file
// for the run. 0, or the code.
int prepare_boot_loader(Execution& run, UniqueFd& staging)
{
    if (run.plan.stages_boot_loader()) {
        staging = open_staging_file();
        if (!staging.valid())
            return 9 | 0x800 | partition_bit(ImageKind::bld);
        run.staging = staging.get();
    }
    for (const PlannedWrite& w : run.plan.written()) {
        if (is_boot_loader(w.kind))
            run.boot_loader_in_place = already_holds(w.target, run.header.entry(w.kind), run.buffer);
    }
    return 0;
}

} // namespace

int UPFW_run_update(BootEnv& env, const ImageSource& image, StreamBuffer buffer, PassObserver* observer,
                    StreamJudge* judge)
{
    // Held through a save before the run, the acceptance check's for one.
    if (held_signals::interrupted())
        return run_interrupted;
    const int running = get_current_fs();
    std::puts("\n\nstart UPFW_run_update");
    std::printf("Verify image %s \n", image.path());
    ImageHeader header;
    if (int r = read_header(image, buffer, observer, header); r != 0)
        return r;
    if (int r = check_entries(image, header); r != 0)
        return r;

    FirmwareRecordTable table;
    const int table_loaded = get_env_mtd_table(env, table);
    MtdInfo mtd;
    const int mtd_found = get_mtd_info(mtd);
    const FirmwareVersion installed = installed_boot_loader(table);
    const FlashPlan plan = make_plan({header, installed, running, mtd, image.stream()});
    if (table_loaded >= 0 && mtd_found == 0 && (running == 1 || running == 2)) {
        if (int r = check_destinations(image, plan); r != 0)
            return r;
    }
    make_tool_dir();
    ToolFile tool;
    ReadBackNotes notes;
    Execution run{env, buffer, image, header, plan, table, observer, -1, notes};
    if (!image.stream()) {
        if (int r = stage_tool_file(run, tool); r != 0)
            return r;
    }
    if (int r = report_tables(table_loaded, mtd_found); r != 0)
        return r;

    TrialSave trial;
    if (int r = switch_banks(env, table, running, trial); r != 0)
        return r;
    print_boot_loader_check(header, installed);
    UniqueFd staging;
    if (int r = prepare_boot_loader(run, staging); r != 0)
        return r;
    if (int r = execute(run, running, trial, tool, judge); r != 0)
        return r;
    std::puts("\n\n end UPFW_run_update ");
    return 0;
}

PlanTotals plan_totals(const BootEnv& env, const ImageSource& image)
{
    if (!image.header_whole())
        return {};
    const ImageHeader header = decode_image_header(image.raw_header());
    FirmwareRecordTable table;
    (void)get_env_mtd_table(env, table); // a table the run cannot use ends it before any write
    const MtdInfo unnamed;
    return make_plan({header, installed_boot_loader(table), 0, unnamed, image.stream()}).bytes;
}
