#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Copies at most dst.size() - 1 bytes of src and terminates with a zero byte.
// Returns false when src did not fit whole.
inline bool copy_text(std::span<char> dst, std::string_view src)
{
    if (dst.empty())
        return false;
    std::size_t n = src.size() < dst.size() ? src.size() : dst.size() - 1;
    src.copy(dst.data(), n);
    dst[n] = '\0';
    return n == src.size();
}
