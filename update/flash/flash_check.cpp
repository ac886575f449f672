#include "update/flash/flash_check.h"

#include "common/crc32.h"
#include "common/text.h"
#include "update/flash/nand_partition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int read_flash_crc(const char* node, std::uint32_t size, std::uint32_t& crc, StreamBuffer buf, PassObserver* observer,
                   ReadBackEcc* ecc)
{
    platform::MtdDevice dev;
    platform::MtdGeometry geo;
    if (int code = open_nand_partition(node, dev, geo); code != 0)
        return code;
    // The counters are the device's since it was attached: what the reads
    // below add is theirs.
    platform::MtdEccStats before;
    const bool counted = ecc && dev.get_ecc_stats(before) == 0;

    std::uint32_t remaining = size;
    crc = 0;
    PageWalk walk;
    while (remaining != 0) {
        PageStep step = next_good_page(dev, geo, walk);
        if (step == PageStep::failed)
            return 8;
        if (step == PageStep::end)
            break;
        // The good pages left in this block in one go; when that fails, one
        // page at a time, so the failure is met at its page.
        std::uint32_t span = page_run_length(geo, walk, remaining);
        ssize_t got = dev.pread(buf.data(), span, static_cast<off_t>(walk.offset));
        if (got != static_cast<ssize_t>(span) && span > geo.writesize) {
            span = geo.writesize;
            got = dev.pread(buf.data(), span, static_cast<off_t>(walk.offset));
        }
        if (got != static_cast<ssize_t>(span)) {
            std::perror("pread mtd");
            return 12;
        }
        // The 0xFF fill after the image's last byte is not part of the image.
        std::uint32_t n = std::min(remaining, span);
        crc = crc32_update(crc, buf.data(), n);
        if (observer)
            observer->bytes({buf.data(), n});
        remaining -= n;
        walk.offset += span;
    }
    if (remaining > 0) {
        std::fprintf(stderr, "Data was only partially read due to error\n");
        return 13;
    }
    platform::MtdEccStats after;
    if (counted && dev.get_ecc_stats(after) == 0)
        *ecc = {true, after.corrected - before.corrected, after.failed - before.failed};
    return 0;
}

int note_flash_record(const FlashTarget& target, std::span<FirmwareRecord, partition_count> records,
                      RecordsDue& due)
{
    auto found = std::find_if(PartitionNameTable.begin(), PartitionNameTable.end(),
                              [&](const char* name) { return std::strcmp(name, target.name.data()) == 0; });
    if (found == PartitionNameTable.end()) {
        std::fprintf(stderr, "Not valid image, has write img,but no update env!\n");
        return 15;
    }
    const auto index = static_cast<std::size_t>(found - PartitionNameTable.begin());
    FirmwareRecord& record = records[index];
    copy_text(record.name, *found);
    record.size = target.size;
    record.version = target.version;
    record.date = target.date;
    due[index] = true;
    return 0;
}

int check_flash_data(const FlashTarget& target, std::uint32_t expected_crc, StreamBuffer buffer,
                     PassObserver* observer, ReadBackEcc* ecc)
{
    std::uint32_t crc = 0;
    ReadBackEcc counts;
    if (int code = read_flash_crc(target.dev.data(), target.size, crc, buffer, observer, &counts); code != 0)
        return code;
    if (ecc)
        *ecc = counts;

    std::printf("image_length = 0x%08x\n", target.size);
    std::printf("image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
    // A page that needed correction right after it was written is weak.
    if (counts.corrected != 0)
        std::printf("%s: %u bit-flips corrected on read-back\n", target.name.data(), counts.corrected);
    if (crc != expected_crc) {
        std::fflush(stdout);
        std::fprintf(stderr, "Check flash data crc failed. \n");
        return 14;
    }
    // The bytes read may be right by chance; the ECC says they are not.
    if (counts.failed != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %u uncorrectable ECC errors on read-back\n", target.name.data(), counts.failed);
        return 14;
    }
    return 0;
}

int check_flash_image(const FlashTarget& target, std::uint32_t expected_crc,
                      std::span<FirmwareRecord, partition_count> records, RecordsDue& due, StreamBuffer buffer,
                      PassObserver* observer, ReadBackEcc* ecc)
{
    if (int code = check_flash_data(target, expected_crc, buffer, observer, ecc); code != 0)
        return code;
    return note_flash_record(target, records, due);
}
