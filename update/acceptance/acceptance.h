#pragma once

#include <span>

// Decides whether the image may be analysed or installed on this unit.
// 0 = accepted; otherwise a negative code with the reason in message.
int UPFW_check_hardware(const char* image_path, std::span<char, 256> message);
