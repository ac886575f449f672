#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    platform::init();
    std::fprintf(stderr, "update: not built yet\n");
    return 1;
}
