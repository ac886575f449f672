#pragma once

#include <cstdio>
#include <string_view>

// Writes text as a JSON string, quotes included: quotes, backslashes and
// control characters escaped, valid UTF-8 as it is, and every byte that is
// not part of valid UTF-8 as \u00XX of the byte, so that whatever a file or
// the boot environment holds comes out as valid JSON.
void json_write_string(std::FILE* out, std::string_view text);
