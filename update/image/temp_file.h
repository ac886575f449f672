#pragma once

#include "common/held_signals.h"
#include "common/unique_fd.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// A file made beside its final place, removed again unless it was renamed
// into place: nobody finds, or runs, one that is half written or unchecked.
// A signal that ends the process removes it too.
class TempFile {
public:
    // target "" (a unit path that could not be resolved) or too long for
    // a name: no file, errno ENAMETOOLONG.
    explicit TempFile(const char* target)
    {
        const int n = std::snprintf(name_.data(), name_.size(), "%s.XXXXXX", target);
        if (target[0] == '\0' || n < 0 || static_cast<std::size_t>(n) >= name_.size()) {
            errno = ENAMETOOLONG;
            return;
        }
        held_signals::with_all_held([this] {
            fd_.reset(::mkostemp(name_.data(), O_CLOEXEC));
            if (fd_.valid())
                slot_ = held_signals::add_temp_name(name_.data());
        });
    }
    ~TempFile()
    {
        if (!fd_.valid())
            return;
        held_signals::with_all_held([this] {
            ::unlink(name_.data());
            held_signals::drop_temp_name(slot_);
        });
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    // Renames the file into place once its bytes are on the disk, so a
    // power cut never leaves a name with half a file behind it. 0, or -1
    // with errno.
    int commit(const char* target)
    {
        if (::fsync(fd_.get()) != 0)
            return -1;
        const bool renamed = held_signals::with_all_held([this, target] {
            if (::rename(name_.data(), target) != 0)
                return false;
            held_signals::drop_temp_name(slot_);
            return true;
        });
        if (!renamed)
            return -1;
        fd_.reset();
        return 0;
    }

    const char* name() const { return name_.data(); }

private:
    std::array<char, PATH_MAX + 8> name_{};
    UniqueFd fd_;
    int slot_ = -1; // among the names a signal removes
};
