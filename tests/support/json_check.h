#pragma once

#include <string_view>

// Whether text is exactly one JSON value (RFC 8259), with nothing after it
// but white space: strings must be valid UTF-8 with only the escapes JSON
// allows. For checking what the programs print.
bool json_valid(std::string_view text);
