#pragma once

#include "platform/temp_file.h"

#include <cstdint>
#include <optional>
#include <span>

namespace mkupfw {

// An output written to a temporary file beside its name and renamed into
// place once it is complete, so a failed run never leaves half a file under
// that name. Removed again unless it was committed.
class OutputFile {
public:
    // Creates the temporary file for target. 0, or -1 after a message.
    int create(const char* target);
    int fd() const { return file_ ? file_->fd() : -1; }
    // Puts its bytes on the disk and renames it to target; it has the mode
    // a new file gets. 0, or -1 after a message.
    int commit();

private:
    const char* target_ = nullptr;
    std::optional<platform::TempFile> file_;
};

// Writes all of data at offset. False after a message ("mkupfw: write
// output: ...").
bool write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

} // namespace mkupfw
