#include "update/acceptance/acceptance.h"

#include <cstdio>

// Placeholder until the acceptance rules land: refuses every image.
int UPFW_check_hardware(const char*, std::span<char, 256> message)
{
    std::snprintf(message.data(), message.size(), "acceptance check not available\n");
    return -1;
}
