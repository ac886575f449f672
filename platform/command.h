#pragma once

namespace platform {

// Runs a command line through the shell; the result is system()'s status
// (0 when the command ran and succeeded).
int run_command(const char* command_line);

} // namespace platform
