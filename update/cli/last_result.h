#pragma once

#include <array>
#include <string_view>

// The result log read back, for the status and the listings.

struct LastResult {
    bool whole = false; // a log of full length whose code reads as a number
    long code = 0;
    std::array<char, 257> text{}; // the message without its line end
    const char* not_regular = nullptr; // what the path names instead of a file ("a FIFO"), not read

    std::string_view message() const { return text.data(); }
};

LastResult read_last_result();

// An update into the marked bank (marked: as incomplete_bank() gives it) ended without a result of its own (a
// power cut, a kill): the bank is marked and no log tells another outcome.
// A run removes the log (for good) before it stores the mark and logs how it
// ended, and a success removes the mark before it logs: a success beside a
// mark is an older run's, left by a removal that did not reach the flash.
// A later run that only refused (a switch, an image) logs that outcome.
bool update_interrupted(int marked, const LastResult& log);
