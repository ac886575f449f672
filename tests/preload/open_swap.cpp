// Preloaded into a program under test: counts the opens of one file and,
// at a chosen one, puts another file in its place first, as someone who can
// write the file's folder could between two opens of a careless reader.
// Or, in place, someone who can write the file itself, at a moment the
// program shows by opening another file.
//
//   OPEN_SWAP_PATH=FILE     the file watched (exactly this path)
//   OPEN_SWAP_WITH=OTHER    what takes its place (copied, then renamed over it)
//   OPEN_SWAP_AT=N          before the N-th open of FILE (1 = the first)
//   OPEN_SWAP_LOG=LOG       one line "open" appended per open of FILE
//   OPEN_SWAP_WHEN=TRIGGER  count the opens of TRIGGER instead of FILE's
//   OPEN_SWAP_IN_PLACE=1    overwrite FILE's own bytes with OTHER's, so that
//                           descriptors already open on it read them too

// The 64-bit file offset names are this file's own: it defines open and
// open64 both, whatever the build gives the programs.
#undef _FILE_OFFSET_BITS

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

int real_openat(int dir, const char* path, int flags, mode_t mode)
{
    static const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat64"));
    return real(dir, path, flags | O_LARGEFILE, mode);
}

void append(const char* log, const char* line)
{
    const int fd = real_openat(AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!::write(fd, line, std::strlen(line));
    ::close(fd);
}

// Copies in to out and closes both (either may be -1).
void copy(int in, int out)
{
    char buf[65536];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = ::read(in, buf, sizeof buf)) > 0)
        (void)!::write(out, buf, static_cast<std::size_t>(n));
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
}

void put_in_place(const char* path, const char* with)
{
    const std::string tmp = std::string(path) + ".swap";
    const int in = real_openat(AT_FDCWD, with, O_RDONLY | O_CLOEXEC, 0);
    const int out = real_openat(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    copy(in, out);
    ::rename(tmp.c_str(), path);
}

void overwrite(const char* path, const char* with)
{
    const int in = real_openat(AT_FDCWD, with, O_RDONLY | O_CLOEXEC, 0);
    const int out = real_openat(AT_FDCWD, path, O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
    copy(in, out);
}

int watched_open(int dir, const char* path, int flags, mode_t mode)
{
    static int opens = 0;
    const char* watched = std::getenv("OPEN_SWAP_PATH");
    const char* when = std::getenv("OPEN_SWAP_WHEN");
    if (!when)
        when = watched;
    if (watched && path && std::strcmp(path, watched) == 0) {
        if (const char* log = std::getenv("OPEN_SWAP_LOG"))
            append(log, "open\n");
    }
    if (watched && when && path && std::strcmp(path, when) == 0) {
        ++opens;
        const char* at = std::getenv("OPEN_SWAP_AT");
        const char* with = std::getenv("OPEN_SWAP_WITH");
        const char* in_place = std::getenv("OPEN_SWAP_IN_PLACE");
        if (at && with && std::atoi(at) == opens) {
            if (in_place && std::strcmp(in_place, "1") == 0)
                overwrite(watched, with);
            else
                put_in_place(watched, with);
        }
    }
    return real_openat(dir, path, flags, mode);
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

#define OPEN_SWAP_OPEN(name)                                                                                          \
    extern "C" int name(const char* path, int flags, ...)                                                            \
    {                                                                                                                 \
        va_list args;                                                                                                 \
        va_start(args, flags);                                                                                        \
        const mode_t mode = mode_of(flags, args);                                                                     \
        va_end(args);                                                                                                 \
        return watched_open(AT_FDCWD, path, flags, mode);                                                             \
    }
#define OPEN_SWAP_OPENAT(name)                                                                                        \
    extern "C" int name(int dir, const char* path, int flags, ...)                                                   \
    {                                                                                                                 \
        va_list args;                                                                                                 \
        va_start(args, flags);                                                                                        \
        const mode_t mode = mode_of(flags, args);                                                                     \
        va_end(args);                                                                                                 \
        return watched_open(dir, path, flags, mode);                                                                  \
    }

OPEN_SWAP_OPEN(open)
OPEN_SWAP_OPEN(open64)
OPEN_SWAP_OPENAT(openat)
OPEN_SWAP_OPENAT(openat64)
