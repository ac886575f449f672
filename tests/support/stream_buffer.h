#pragma once

#include "update/image/image_source.h"

#include <array>
#include <cstdint>

// The stream buffer an in-process test hands to the image operations, as
// the driver hands its run's own. One per test program.
inline StreamBuffer test_stream_buffer()
{
    static std::array<std::uint8_t, stream_buffer_size> buffer;
    return buffer;
}
