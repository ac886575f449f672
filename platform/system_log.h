#pragma once

namespace platform {

// Hands one message to the unit's system log. `level` is the logging
// library's level text ("ERR:"); `message` usually ends with its own newline.
void system_log(const char* level, const char* message);

} // namespace platform
