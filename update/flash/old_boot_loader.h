#pragma once

#include "common/unique_fd.h"
#include "update/flash/nand_writer.h"
#include "update/image/image_source.h"

#include <cstdint>

// The boot loader has a single copy: what its partition held is kept
// before the first erase, and written back when the new one cannot be
// written completely, so that a failed write still leaves one.
struct OldBootLoader {
    UniqueFd copy;          // a file of its own, from its start
    std::uint32_t size = 0; // up to the end of the last programmed page
    std::uint32_t crc = 0;  // of those bytes
};

// Copies what partition node holds into old.copy (open, empty), read past
// its bad blocks as the writer lays an entry out, up to the end of its
// last page with a programmed bit: written back by the writer, the
// partition holds what it held. 0, or after a message the writer's code
// for the device (2, 3, 4 or 8), 12 (a page could not be read) or 9 (the
// copy could not be written).
int keep_old_boot_loader(const char* node, OldBootLoader& old, StreamBuffer buffer);

// Whether a writer's code is one given before the first erase, with the
// partition as it was.
bool write_left_partition_untouched(int code);

// Writes old back into target's partition as an entry is written (its
// good blocks erased, around the blocks marked bad) and reads it back,
// saying how that went.
void put_old_boot_loader_back(const FlashTarget& target, const OldBootLoader& old, StreamBuffer buffer);
