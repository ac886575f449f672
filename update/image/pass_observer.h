#pragma once

#include <cstdint>
#include <span>

// Bytes of the upgrade image as they pass: the image hashed for the check
// of its signature, an entry whose CRC is checked, the header the run reads,
// an entry copied into a file or written into a partition, and the partition
// bytes the read-back finds. Whoever moves them calls bytes(); the caller
// that knows what they are opens and closes the pass. Progress reports and
// the signed-digest check both watch through this. The closing save of the
// boot settings is a pass too, of one save and no bytes, so that a watcher
// sees the run to its end.

enum class PassKind { signature, verify, read, write, read_back, settings };

struct Pass {
    PassKind kind = PassKind::read;
    int slot = -1;              // ImageKind of the entry, -1 for the header, the image and the settings
    const char* target = "";    // the entry, partition or file the bytes go to or come from
    std::uint32_t size = 0;     // bytes the pass moves (settings: 1, the save)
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
    // Whether end() may refuse a pass: bytes that cannot be taken back (a
    // file put in place, a single boot loader) are then held until judged.
    virtual bool judges() const { return true; }

protected:
    ~PassObserver() = default;
};
