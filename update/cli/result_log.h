#pragma once

#include <cstdint>
#include <span>

// The result log /mnt/nand/upfw.log: 512 bytes, the code as "%d\n" in the
// first 256-byte block and the message in the second, each zero-terminated.

inline constexpr const char* result_log_path = "/mnt/nand/upfw.log";

// Writes the log and the message to stderr. Returns the number of bytes of
// the second block written, or -1 after a message.
int upfw_log_write(std::int32_t code, const char* message);

struct ResultText {
    std::int32_t code;
    const char* text;
};

// The codes of the update run that have a text of their own, and the texts
// (without the line end).
std::span<const ResultText> result_text_table();

// The message for a result of the update run: the code's text, or
// "ErrCode(0x%08x) \n" for a code without one.
void result_message(std::int32_t code, std::span<char, 256> message);
