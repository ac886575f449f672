#pragma once

#include <cstdint>
#include <span>

// Bytes of the upgrade image as they pass: the header the run reads, an
// entry copied into a file or written into a partition, and the partition
// bytes the read-back finds. Whoever moves them calls bytes(); the caller
// that knows what they are opens and closes the pass. Progress reports and
// the signed-digest check both watch through this.

enum class PassKind { read, write, read_back };

struct Pass {
    PassKind kind = PassKind::read;
    int slot = -1;              // ImageKind of the entry, -1 for the header
    const char* target = "";    // the partition or file the bytes go to or come from
    std::uint32_t size = 0;     // bytes the pass moves
};

class PassObserver {
public:
    virtual void begin(const Pass& pass) = 0;
    // The image's own bytes only, never a page's 0xFF fill.
    virtual void bytes(std::span<const std::uint8_t> data) = 0;
    // complete: the work that moved the bytes succeeded (a source that ended
    // early still counts; its bytes are not the whole). 0 when the bytes may
    // be used; otherwise the result to end with, after a message.
    virtual int end(bool complete) = 0;

protected:
    ~PassObserver() = default;
};
