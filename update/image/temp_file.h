#pragma once

#include "common/unique_fd.h"
#include "platform/unit_path.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// A file made beside its final place, removed again unless it was renamed
// into place: nobody finds, or runs, one that is half written or unchecked.
class TempFile {
public:
    explicit TempFile(const platform::UnitPath& target)
    {
        if (target.text[0] == '\0') {
            errno = ENAMETOOLONG;
            return;
        }
        std::snprintf(name_.data(), name_.size(), "%s.XXXXXX", target.c_str());
        fd_.reset(::mkostemp(name_.data(), O_CLOEXEC));
    }
    ~TempFile()
    {
        if (fd_.valid())
            ::unlink(name_.data());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    // Renames the file into place once its bytes are on the disk, so a
    // power cut never leaves a name with half a file behind it. 0, or -1
    // with errno.
    int commit(const platform::UnitPath& target)
    {
        if (::fsync(fd_.get()) != 0 || ::rename(name_.data(), target.c_str()) != 0)
            return -1;
        fd_.reset();
        return 0;
    }

private:
    std::array<char, sizeof(platform::UnitPath::text) + 8> name_{};
    UniqueFd fd_;
};
