#include "platform/platform.h"

#include <cstdio>

int main()
{
    platform::init();
    std::fprintf(stderr, "appwatch: not built yet\n");
    return 255;
}
