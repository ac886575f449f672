#pragma once

#include "common/unique_fd.h"

#include <array>
#include <climits>
#include <cstddef>
#include <sys/types.h>

namespace platform {

// The modes of the files update places, whatever the umask it runs under.
inline constexpr mode_t placed_file_mode = 0644;
inline constexpr mode_t placed_program_mode = 0755;

// A file made beside its final place, removed again unless it was renamed
// into place: nobody finds, or runs, one that is half written or unchecked.
// Every temporary file the programs make is one of these. A signal that
// ends the process removes it too.
//
// The name is new (O_EXCL), so nothing planted there is followed; the
// rename replaces whatever is at the target, a symbolic link included,
// without following it.
class TempFile {
public:
    // A new file for target with exactly mode. target "" (a unit path that
    // could not be resolved) or too long for a name: no file, errno
    // ENAMETOOLONG; otherwise, without a file, errno tells why.
    TempFile(const char* target, mode_t mode);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    const char* name() const { return name_.data(); }

    // Puts the bytes on the disk. 0, or -1 with errno.
    int sync() const;
    // Renames the file to its target and puts the rename on the disk. 0, or
    // -1 with errno (after a failed sync of the directory the file is in
    // place, but a power cut may still take it away).
    int place();
    // Both: a power cut never leaves a name with half a file behind it.
    int commit() { return sync() == 0 ? place() : -1; }

private:
    void remove();

    std::array<char, PATH_MAX + 8> name_{};
    std::size_t target_length_ = 0;
    UniqueFd fd_;
    int slot_ = -1; // among the names a signal removes
};

// Removes the file at path and puts the removal on the disk, so that a
// power cut soon after cannot bring the name back with what it held.
// 0, also when there was nothing to remove, or -1 with errno.
int remove_for_good(const char* path);

} // namespace platform
