#pragma once

#include <cstdio>

// Helpers of the simulated unit: everything lives below $SIM_ROOT.
namespace platform::sim {

// $SIM_ROOT, or nullptr when it is not set.
const char* root();

// Reads a whole small file below the unit (path relative to the unit's
// root, e.g. "/dev/mtd1.geometry") into buf, zero-terminated. Returns the
// number of bytes read, or -1 when the file cannot be read.
long read_unit_file(const char* path, char* buf, unsigned long size);

// Appends one line to a log file below the unit.
void append_unit_line(const char* path, const char* line);

// Parses a decimal or 0x-prefixed hexadecimal number; false on junk.
bool parse_number(const char* text, unsigned long long& value);

} // namespace platform::sim
