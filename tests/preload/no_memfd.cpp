// Preloaded into a program under test: a kernel older than memfd_create.
#include <cerrno>

extern "C" int memfd_create(const char*, unsigned int)
{
    errno = ENOSYS;
    return -1;
}
