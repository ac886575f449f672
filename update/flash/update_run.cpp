#include "update/flash/update_run.h"

#include "common/held_signals.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/temp_file.h"
#include "platform/unit_path.h"
#include "update/flash/bank_marker.h"
#include "update/flash/bank_name.h"
#include "update/flash/boot_settings_gate.h"
#include "update/flash/flash_check.h"
#include "update/flash/nand_writer.h"
#include "update/flash/partition_table.h"
#include "update/flash/trial_boot.h"
#include "update/image/entry_limits.h"
#include "update/image/image_file.h"
#include "update/image/image_format.h"
#include "update/image/image_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

constexpr const char* tool_dir = "/mnt/nand/doz2";
constexpr const char* tool_file = "/mnt/nand/doz2/DOZ_config.bin";
// Where a boot loader is staged when the kernel cannot keep it in memory.
constexpr const char* staging_dir = "/tmp";
constexpr const char* bank_mismatch = "unknow fs partition or current fs mismatch bootargs fs!\n";

constexpr std::uint32_t third_number(FirmwareVersion v) { return (v >> 8) & 0xFF; }

// The planned partition writes, indexed by image kind.
struct UpdatePlan {
    std::array<FlashTarget, image_kind_count> targets{};
    std::array<bool, image_kind_count> planned{};

    void add(ImageKind kind, const MtdInfoEntry& partition, const char* name)
    {
        auto i = static_cast<std::size_t>(kind);
        targets[i].dev = partition.dev;
        copy_text(targets[i].name, name);
        planned[i] = true;
    }
};

// Copies one "tool" entry beside its place and moves it there only when the
// observer passes its bytes. 0, -1 after a message, or the observer's result.
int place_watched_tool(const ImageSource& image, int slot, const ImageEntry& e, const platform::UnitPath& out,
                       PassObserver& observer)
{
    platform::TempFile tmp(out.c_str(), platform::placed_file_mode);
    if (!tmp.valid()) {
        std::perror("Read tool failed!!!!");
        return -1;
    }
    CopiedBytes copied;
    observer.begin({PassKind::read, slot, tool_file, e.size});
    const int r = copy_image_bytes(image, tmp.fd(), e.offset, e.size, copied, &observer);
    if (int verdict = observer.end(r == 0); verdict != 0)
        return verdict;
    if (r != 0 || tmp.commit() != 0) {
        std::perror("Read tool failed!!!!");
        return -1;
    }
    return 0;
}

// Copies the "tool" entries out of the image. 0, -1 after a message, or the
// observer's result.
int extract_tool_file(const ImageSource& image, const ImageHeader& header, PassObserver* observer)
{
    platform::UnitPath out = platform::unit_path(tool_file);
    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = header.entries[slot];
        if (!e.present() || std::strcmp(e.name.data(), "tool") != 0)
            continue;
        std::printf("Create file: %s \n", tool_file);
        if (observer && observer->judges()) {
            if (int r = place_watched_tool(image, slot, e, out, *observer); r != 0)
                return r;
        } else if (image_copy_slice(image, out.c_str(), e.offset, e.size) != 0) {
            std::perror("Read tool failed!!!!");
            return -1;
        }
    }
    return 0;
}

// Points the boot settings at the other bank. 0, or the run's result.
int switch_bank(FirmwareRecordTable& table, int running)
{
    char* fs_digit = rootfs_bank_digit(table.bootargs);
    if (!fs_digit) {
        std::fprintf(stderr, "cmdline: %s \n", table.bootargs.data());
        std::fprintf(stderr, "bootargs not find fs, maybe NFS!\n");
        return -4;
    }
    if (running == 2 && *fs_digit == '2') {
        *fs_digit = '1';
        std::puts("  current is fs2 ");
    } else if (running == 1 && *fs_digit == '1') {
        *fs_digit = '2';
        std::puts("  current is fs1 ");
    } else {
        std::fputs(bank_mismatch, stderr);
        return -10;
    }

    char* ker_digit = kernel_bank_digit(table.bootcmd);
    if (!ker_digit) {
        std::fprintf(stderr, " bootcmd is null!\n");
        return -4;
    }
    // The run writes the other bank's kernel: when that is the one the boot
    // loader loads now, a cut during the write leaves nothing to boot.
    if (*ker_digit != (running == 2 ? '2' : '1')) {
        std::fputs(bank_mismatch, stderr);
        return -10;
    }
    *ker_digit = running == 2 ? '1' : '2';
    std::puts(running == 2 ? "  current is ker2 " : "  current is ker1 ");
    return 0;
}

// The new bank is booted without the static address of the running one.
void drop_static_ip(FirmwareRecordTable& table)
{
    char* bootargs = table.bootargs.data();
    char* ip = std::strstr(bootargs, " ip=");
    if (!ip) {
        std::puts("bootcmd do not have ip");
        return;
    }
    std::puts("bootargs have ip");
    char* next = std::strchr(ip + 1, ' ');
    if (!next) {
        std::puts("bootargs do not have blank");
        return;
    }
    // Works in place on the whole copy, terminator included.
    std::memmove(ip, next, std::strlen(next) + 1);
}

// Whether a boot-loader entry suits the boot loader installed: the same
// platform (first number) and build (third number), and not older.
bool boot_loader_qualifies(const ImageEntry& entry, FirmwareVersion installed)
{
    const VersionParts e = split_version(entry.version);
    const VersionParts i = split_version(installed);
    return entry.checked() && e.a == i.a && e.c == i.c && entry.version >= installed;
}

bool is_boot_loader(ImageKind kind) { return kind == ImageKind::bld || kind == ImageKind::bld2; }

// Whether the run writes this entry, the partitions and banks aside: a boot
// loader that qualifies, the kernel and the root filesystem when present.
bool entry_planned(const ImageHeader& header, ImageKind kind, FirmwareVersion installed)
{
    const ImageEntry& e = header.entry(kind);
    // Both builds would go to the one partition, the later over the
    // earlier: only the one that ends there is written.
    if (kind == ImageKind::bld)
        return boot_loader_qualifies(e, installed) && !boot_loader_qualifies(header.entry(ImageKind::bld2), installed);
    if (kind == ImageKind::bld2)
        return boot_loader_qualifies(e, installed);
    return (kind == ImageKind::ker || kind == ImageKind::fs) && e.checked();
}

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

int partition_bit(ImageKind kind)
{
    switch (kind) {
    case ImageKind::ker:
        return 0x200;
    case ImageKind::fs:
        return 0x400;
    default:
        return 0x100;
    }
}

// Whether the partition holds the entry's bytes already, as the read-back
// would find them.
bool already_holds(const FlashTarget& target, const ImageEntry& entry)
{
    std::uint32_t crc = 0;
    return read_flash_crc(target.dev.data(), target.size, crc) == 0 && crc == entry.crc32;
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
// changed or cut after its check never reaches the partition. 0 with staged
// holding the bytes, the writer's code for bytes it could not read (9), -2
// for bytes that are not the entry's, or the observer's result.
int stage_boot_loader(const ImageSource& image, int slot, const FlashTarget& target, const ImageEntry& entry,
                      PassObserver* observer, int staged)
{
    CopiedBytes copied;
    int r = 0;
    if (int verdict = watched(observer, {PassKind::read, slot, target.name.data(), target.size}, r,
                              [&] { return copy_image_bytes(image, staged, target.offset, target.size, copied, observer); });
        verdict != 0)
        return verdict;
    if (r != 0)
        return 9;
    if (copied.count != entry.size || copied.crc != entry.crc32) {
        std::fprintf(stderr, "check_img_crc %s failed\n", entry.name.data());
        return -2;
    }
    return 0;
}

// The staged copy as an image of its own, read from its start.
ImageSource staged_source(int staging)
{
    return ImageSource(UniqueFd(::fcntl(staging, F_DUPFD_CLOEXEC, 0)));
}

// Writes one planned partition and reads it back; a boot loader goes
// through the staging file when there is one. 0, the writer's code with
// 0x800, the checker's code, or the observer's (negative) result.
int install_target(const ImageSource& image, ImageKind kind, const FlashTarget& target, const ImageEntry& entry,
                   FirmwareRecordTable& table, PassObserver* observer, int staging)
{
    (void)clean_memory();
    // The boot loader has a single copy and a cut while it is rewritten
    // bricks the unit: one that is in place already is only recorded.
    if (is_boot_loader(kind) && already_holds(target, entry)) {
        std::printf("%s already holds this image, write skipped\n", target.name.data());
        return store_flash_record(target, table.records, RecordSave::when_changed);
    }
    const int slot = static_cast<int>(kind);
    int r = 0;
    const bool staged = staging >= 0 && is_boot_loader(kind);
    if (staged) {
        r = stage_boot_loader(image, slot, target, entry, observer, staging);
        if (r < 0)
            return r;
        if (r != 0)
            return r | 0x800;
    }
    FlashTarget from_copy = target;
    from_copy.offset = 0;
    const ImageSource copy = staged ? staged_source(staging) : ImageSource();
    // A boot loader erased but not yet written back bricks the unit.
    const held_signals::CriticalSection held(is_boot_loader(kind));
    if (int verdict = watched(observer, {PassKind::write, slot, target.name.data(), target.size}, r,
                              [&] {
                                  return staged ? nand_flash_write_file(copy, from_copy, observer)
                                                : nand_flash_write_file(image, target, observer);
                              });
        verdict != 0)
        return verdict;
    if (r != 0)
        return r | 0x800;
    (void)clean_memory();
    if (int verdict = watched(observer, {PassKind::read_back, slot, target.name.data(), target.size}, r,
                              [&] { return check_flash_image(target, entry.crc32, table.records, observer); });
        verdict != 0)
        return verdict;
    return r;
}

// The new bank first: a boot loader is only written once the bank it will
// boot is complete, so a failed bank write never leaves a half-written one.
constexpr std::array<ImageKind, 4> write_order = {ImageKind::ker, ImageKind::fs, ImageKind::bld, ImageKind::bld2};

// The partition an entry goes to: the boot loader's, or the idle bank's.
const MtdInfoEntry& destination(ImageKind kind, int running, const MtdInfo& mtd)
{
    switch (kind) {
    case ImageKind::ker:
        return mtd.entries[running == 1 ? part_ker2 : part_ker1];
    case ImageKind::fs:
        return mtd.entries[running == 1 ? part_fs2 : part_fs1];
    default:
        return mtd.entries[part_uboot];
    }
}

// Every entry the run will write against its partition's good blocks, from
// the header alone, before anything is placed, staged, marked or erased.
// 0, or the writer's code with 0x800 and the partition's bit.
int check_destinations(const ImageHeader& header, FirmwareVersion installed, int running, const MtdInfo& mtd)
{
    for (ImageKind kind : write_order) {
        if (!entry_planned(header, kind, installed))
            continue;
        if (int r = check_partition_room(destination(kind, running, mtd).dev.data(), header.entry(kind).size); r != 0)
            return r | 0x800 | partition_bit(kind);
    }
    return 0;
}

// The entry's place and stamp in its planned write.
FlashTarget& fill_target(UpdatePlan& plan, int slot, const ImageEntry& entry)
{
    FlashTarget& target = plan.targets[slot];
    target.offset = entry.offset;
    target.size = entry.size;
    target.flag = entry.flag;
    target.addr = entry.addr;
    target.version = entry.version;
    target.date = entry.date;
    return target;
}

// The present entries in the order a stream brings them. Empty, after a
// message, when they do not follow one another: a stream is read once.
int stream_order(const ImageHeader& header, std::array<int, image_kind_count>& order, int& count)
{
    // Present entries by offset: an insertion sort of at most six.
    count = 0;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        if (!header.entries[slot].present())
            continue;
        int at = count++;
        for (; at > 0 && header.entries[order[at - 1]].offset > header.entries[slot].offset; --at)
            order[at] = order[at - 1];
        order[at] = slot;
    }
    std::uint64_t end = image_header_size;
    for (int i = 0; i < count; ++i) {
        const ImageEntry& e = header.entries[order[i]];
        if (e.offset < end) {
            std::fprintf(stderr,
                         "Entry %s at 0x%08X overlaps what comes before it: a stream needs the entries in "
                         "ascending order, apart\n",
                         image_kind_names[static_cast<std::size_t>(order[i])], e.offset);
            return -1;
        }
        end = std::uint64_t{e.offset} + e.size;
    }
    return 0;
}

// Stores the edited settings, the trial change and the end of the bank's
// mark in one save: the last step. 0, or the run's result.
int store_boot_settings(const FirmwareRecordTable& table, const TrialSave& trial, PassObserver* observer)
{
    int stored = 0;
    if (int verdict = watched(observer, {PassKind::settings, -1, "env", 1}, stored,
                              [&] {
                                  const EnvAssignment unmark[] = {unmark_incomplete_bank};
                                  return set_boot_args(table, &trial, unmark);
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

// A stream, read once: the kernel and the root filesystem are written as
// their bytes arrive and read back, the boot loader and the tool file are
// staged, every other entry's CRC is checked on the way. Only once the
// stream has ended and the judge passed it are the records stored, the
// boot loader written, the tool file placed and the settings switched.
int install_stream(const ImageSource& image, const ImageHeader& header, std::span<const int> order, UpdatePlan& plan,
                   FirmwareRecordTable& table, const TrialSave& trial, int staging, PassObserver* observer,
                   StreamJudge* judge)
{
    const platform::UnitPath tool_out = platform::unit_path(tool_file);
    std::optional<platform::TempFile> tool;
    for (const int slot : order) {
        const auto kind = static_cast<ImageKind>(slot);
        const ImageEntry& entry = header.entries[slot];
        if (plan.planned[slot] && !is_boot_loader(kind)) {
            FlashTarget& target = fill_target(plan, slot, entry);
            print_target(target, slot);
            (void)clean_memory();
            int r = 0;
            if (int verdict = watched(observer, {PassKind::write, slot, target.name.data(), target.size}, r,
                                      [&] { return nand_flash_write_file(image, target, observer); });
                verdict != 0)
                return verdict;
            if (r != 0)
                return r | 0x800 | partition_bit(kind);
            (void)clean_memory();
            if (int verdict = watched(observer, {PassKind::read_back, slot, target.name.data(), target.size}, r,
                                      [&] { return check_flash_data(target, entry.crc32, observer); });
                verdict != 0)
                return verdict;
            if (r != 0)
                return r | partition_bit(kind);
            continue;
        }
        int out = -1;
        if (plan.planned[slot]) {
            out = staging;
        } else if (std::strcmp(entry.name.data(), "tool") == 0) {
            std::printf("Create file: %s \n", tool_file);
            tool.emplace(tool_out.c_str(), platform::placed_file_mode);
            if (!tool->valid()) {
                std::perror("Read tool failed!!!!");
                return -1;
            }
            out = tool->fd();
        } else if (!entry.checked()) {
            continue; // passed over as the next entry is read
        }
        if (out < 0) {
            if (check_entry_crc(image, slot, entry) != 0)
                return -2;
            continue;
        }
        CopiedBytes copied;
        if (copy_image_bytes(image, out, entry.offset, entry.size, copied) != 0)
            return -2;
        if (copied.count != entry.size || copied.crc != entry.crc32) {
            std::fprintf(stderr, "check_img_crc %s failed\n", entry.name.data());
            return -2;
        }
    }

    switch (image.drain(stream_tail_max)) {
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
    if (judge) {
        if (int verdict = judge->verdict(); verdict != 0)
            return verdict;
    }

    // The whole stream is in and passed: from here as a file install.
    for (ImageKind kind : write_order) {
        const auto slot = static_cast<int>(kind);
        if (!plan.planned[slot])
            continue;
        if (held_signals::interrupted())
            return run_interrupted;
        const ImageEntry& entry = header.entries[slot];
        FlashTarget& target = fill_target(plan, slot, entry);
        int r = 0;
        if (is_boot_loader(kind)) {
            print_target(target, slot);
            FlashTarget from_copy = target;
            from_copy.offset = 0;
            r = install_target(staged_source(staging), kind, from_copy, entry, table, observer, -1);
        } else {
            r = store_flash_record(target, table.records, RecordSave::always);
        }
        if (r < 0)
            return r;
        if (r != 0)
            return r | partition_bit(kind);
    }
    if (tool && tool->commit() != 0) {
        std::perror("Read tool failed!!!!");
        return -1;
    }
    return store_boot_settings(table, trial, observer);
}

} // namespace

int UPFW_run_update(const ImageSource& image, PassObserver* observer, StreamJudge* judge)
{
    // Held through a save before the run, the acceptance check's for one.
    if (held_signals::interrupted())
        return run_interrupted;
    int running = get_current_fs();
    std::puts("\n\nstart UPFW_run_update");
    std::printf("Verify image %s \n", image.path());

    // A stream's entries are checked as they pass.
    if (!image.stream() && check_img_crc(image, observer) != 0) {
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
    const ImageHeader header = decode_image_header(raw);

    // A stream is read once: entries out of order are refused before
    // anything is written.
    std::array<int, image_kind_count> order{};
    int count = 0;
    if (image.stream() && stream_order(header, order, count) != 0) {
        std::fprintf(stderr, "Verify update firmware faild!\n");
        return -2;
    }

    // Sizes before bytes: nothing is placed or written for an entry that
    // cannot go where it is meant to. The records and devices are read for
    // that now, and reported on where the run has always reported them.
    if (check_entry_limits(header) != 0) {
        std::fprintf(stderr, "Verify update firmware faild!\n");
        return -2;
    }
    FirmwareRecordTable table;
    const int table_loaded = get_env_mtd_table(table);
    MtdInfo mtd;
    const int mtd_found = get_mtd_info(mtd);
    if (table_loaded >= 0 && mtd_found == 0 && (running == 1 || running == 2)) {
        if (int r = check_destinations(header, installed_boot_loader(table), running, mtd); r != 0)
            return r;
    }

    (void)make_dirs(platform::unit_path(tool_dir).c_str());
    if (!image.stream()) {
        if (int r = extract_tool_file(image, header, observer); r != 0)
            return r;
    }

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

    // The way back to the old bank is made from its settings, before the
    // switch edits them.
    TrialSave trial;
    if (int r = prepare_trial(table, trial); r != 0)
        return r;
    if (int r = switch_bank(table, running); r != 0)
        return r;
    drop_static_ip(table);
    // A bank named inside the address leaves with it: the settings stored
    // would name no bank, or the running one, for the kernel written.
    if (const char* fs = rootfs_bank_digit(table.bootargs); !fs || *fs != (running == 2 ? '1' : '2')) {
        std::fputs(bank_mismatch, stderr);
        return -10;
    }

    UpdatePlan plan;
    const FirmwareVersion installed = installed_boot_loader(table);
    const ImageEntry& bld = header.entry(ImageKind::bld);
    std::printf("1111start to check UPFW_BLD===(%d, %d, %d, %d, %d, %d)\n", static_cast<int>(bld.size),
                static_cast<int>(bld.offset), static_cast<int>(third_number(bld.version)),
                static_cast<int>(third_number(installed)), static_cast<int>(bld.version),
                static_cast<int>(installed));
    // A boot-loader build goes to the boot-loader partition under its own
    // name, so the read-back records it there.
    for (ImageKind kind : {ImageKind::bld, ImageKind::bld2}) {
        if (entry_planned(header, kind, installed))
            plan.add(kind, mtd.entries[part_uboot], PartitionNameTable[part_uboot]);
    }
    // A boot loader is always written from a checked copy; where none can be
    // made, the run ends before the first write.
    UniqueFd staging;
    if (plan.planned[static_cast<int>(ImageKind::bld)] || plan.planned[static_cast<int>(ImageKind::bld2)]) {
        staging = open_staging_file();
        if (!staging.valid())
            return 9 | 0x800 | partition_bit(ImageKind::bld);
    }

    if (!entry_planned(header, ImageKind::fs, installed)) {
        std::fprintf(stderr, "No filesys image!\n");
        return -10;
    }
    const MtdInfoEntry& fs = destination(ImageKind::fs, running, mtd);
    plan.add(ImageKind::fs, fs, fs.name.data());
    if (!entry_planned(header, ImageKind::ker, installed))
        return -9;
    const MtdInfoEntry& ker = destination(ImageKind::ker, running, mtd);
    plan.add(ImageKind::ker, ker, ker.name.data());

    // From here the idle bank is no longer what it was until the switch.
    if (mark_bank_incomplete(running == 1 ? 2 : 1) != 0)
        return bank_mark_failed;

    if (image.stream()) {
        if (int r = install_stream(image, header, std::span<const int>(order.data(), static_cast<std::size_t>(count)), plan,
                                    table, trial, staging.get(), observer, judge);
            r != 0)
            return r;
        std::puts("\n\n end UPFW_run_update ");
        return 0;
    }
    for (ImageKind kind : write_order) {
        const auto slot = static_cast<int>(kind);
        if (!plan.planned[slot])
            continue;
        if (held_signals::interrupted())
            return run_interrupted;
        const ImageEntry& entry = header.entries[slot];
        FlashTarget& target = fill_target(plan, slot, entry);
        print_target(target, slot);
        if (int r = install_target(image, kind, target, entry, table, observer, staging.get()); r < 0)
            return r;
        else if (r != 0)
            return r | partition_bit(kind);
    }

    if (int r = store_boot_settings(table, trial, observer); r != 0)
        return r;
    std::puts("\n\n end UPFW_run_update ");
    return 0;
}

UpdateBytes update_run_bytes(const ImageSource& image)
{
    UpdateBytes bytes;
    if (!image.header_whole())
        return bytes;
    const ImageHeader header = decode_image_header(image.raw_header());
    FirmwareRecordTable table;
    (void)get_env_mtd_table(table); // a table the run cannot use ends it before any write
    const FirmwareVersion installed = installed_boot_loader(table);
    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = header.entries[slot];
        // A stream's entries are checked as they are written or staged.
        if (e.checked() && !image.stream())
            bytes.verify += e.size;
        if (entry_planned(header, static_cast<ImageKind>(slot), installed))
            bytes.flash += e.size;
    }
    return bytes;
}

int make_dirs(const char* path)
{
    if (!path)
        return -1;
    std::array<char, 256> copy{};
    // A cut-off path would create directories nobody asked for.
    if (!copy_text(copy, path))
        return -1;

    auto ensure_dir = [](const char* dir) {
        struct stat st;
        if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return ::mkdir(dir, 0775) == 0 ? 0 : -1;
    };
    for (char* p = copy.data() + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        int r = ensure_dir(copy.data());
        *p = '/';
        if (r != 0)
            return -1;
    }
    return ensure_dir(copy.data());
}
