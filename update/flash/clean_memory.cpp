/*
 * Writes 3 to the kernel's drop_caches control, then syncs; a failed open or write returns -1
 * before the sync is reached.
 */
#include "update/flash/clean_memory.h"

#include "common/unique_fd.h"
#include "platform/unit_path.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int clean_memory()
{
    platform::UnitPath path = platform::unit_path("/proc/sys/vm/drop_caches");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || ::write(fd.get(), "3", 1) != 1) {
        std::fprintf(stderr, "clean memory failed!\n");
        return -1;
    }
    fd.reset();
    ::sync();
    return 0;
}
