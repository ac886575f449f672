#pragma once

#include "common/unique_fd.h"
#include "update/image/image_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// The buffer an image operation streams its bytes through, owned by its
// caller (for update, the run): image reads and copies, and the page runs
// to and from flash, which never overlap. Large reads keep the per-call
// cost off the image verification.
inline constexpr std::size_t stream_buffer_size = 128 * 1024;
using StreamBuffer = std::span<std::uint8_t, stream_buffer_size>;

// A stream that brings no byte for this long has stalled and ends there,
// as one cut short: UPFW_STREAM_TIMEOUT seconds, 1 to 86400, else 60.
inline constexpr const char* stream_timeout_variable = "UPFW_STREAM_TIMEOUT";
inline constexpr unsigned stream_timeout_default = 60;
inline constexpr unsigned stream_timeout_max = 86400;

// How much a stream may bring after its last entry: a signature trailer,
// with room to spare.
inline constexpr std::uint64_t stream_tail_max = 64 * 1024;

// Sees every byte of a stream as it is read, with its position in the
// image: the header first, then whatever the readers move or skip.
class StreamTap {
public:
    virtual void bytes(std::uint64_t position, std::span<const std::uint8_t> data) = 0;

protected:
    ~StreamTap() = default;
};

// Decides on a stream once it has been read to its end: 0, or the result
// to end the run with.
class StreamJudge {
public:
    virtual int verdict() = 0;

protected:
    ~StreamJudge() = default;
};

class ImageSource;

// Stands between the image and every reader once set: each read goes
// through it, and it hands out only bytes it has checked. As
// ImageSource::read_at; a refusal is -1 with errno EBADMSG.
class ImageGate {
public:
    virtual ssize_t read_at(const ImageSource& image, void* buf, std::size_t count, std::uint64_t offset) = 0;

protected:
    ~ImageGate() = default;
};

// The upgrade image of one run, opened once by the driver. Every reader
// takes this rather than the path, so that the file cannot be exchanged
// between one reader and the next: what the signature check passed is what
// the acceptance rules, the verification and the writer read.
//
// A regular file may be read anywhere, again and again. Standard input
// ("-") that cannot seek (a FIFO, a pipe) is a stream: read once, front to
// back, each byte handed to the tap as it passes. A path must name a
// regular file: anything else is not opened (not_regular()).
//
// Trouble on the way in (a failed open, a short header) is kept, not
// reported: each reader that needs what is missing reports it in its own
// words.
class ImageSource {
public:
    ImageSource() = default;
    // Opens path for reading and reads the header. An empty path or nullptr
    // gives a source without an image; so does one too long to keep.
    explicit ImageSource(const char* path);
    // A staged copy the caller made (a regular file), read from its start.
    explicit ImageSource(UniqueFd staged);
    // A staged copy of the image at path, checked as that image: named by
    // path in messages, its header read as at open.
    ImageSource(UniqueFd staged, const char* path);

    // The path as given, for messages ("" without one); messages may cut
    // it short.
    const char* path() const;
    bool path_given() const { return path_[0] != '\0'; }
    bool opened() const { return fd_.valid(); }
    // What the path names when that is not a regular file ("a FIFO", ...),
    // which is then not opened; nullptr otherwise.
    const char* not_regular() const { return kind_; }
    int fd() const { return fd_.get(); }
    bool stream() const { return stream_; }
    // The file's size when it was opened; 0 for a stream.
    std::uint64_t size() const { return size_; }

    // The header as read at open; whole when all its bytes arrived.
    bool header_whole() const { return header_length_ == image_header_size; }
    std::span<const std::uint8_t, image_header_size> raw_header() const { return header_; }

    // The error numbers of a failed open and of a failed or short header read.
    int open_error() const { return open_error_; }
    int header_error() const { return header_error_; }

    // Reads count bytes at offset through the one descriptor: the number
    // read (short at the end of the file), or -1 when a read failed. A
    // stream moves forward only: the bytes up to offset are read and passed
    // to the tap, and an offset behind what was read fails with ESPIPE.
    ssize_t read_at(void* buf, std::size_t count, std::uint64_t offset) const;
    // All of buf at offset: false after a failed read or at an early end.
    bool read_exact(std::span<std::uint8_t> buf, std::uint64_t offset) const
    {
        return read_at(buf.data(), buf.size(), offset) == static_cast<ssize_t>(buf.size());
    }

    // The bytes as they are, past the gate: for the gate itself.
    ssize_t read_through(void* buf, std::size_t count, std::uint64_t offset) const;
    // Every read from here on passes gate.
    void set_gate(ImageGate* gate) const { gate_ = gate; }

    // A stream's bytes read so far, its header included.
    std::uint64_t position() const { return position_; }
    // Reads a stream to its end, at most limit bytes more. 0 at the end, 1
    // when more than limit bytes follow, -1 when a read failed.
    int drain(std::uint64_t limit, StreamBuffer buffer) const;

    // Watches a stream from here on; the header, read already, is passed
    // at once.
    void set_tap(StreamTap* tap) const;

private:
    void read_header();
    ssize_t read_stream(std::uint8_t* p, std::size_t count) const;
    // Waits for a byte of the stream; false once it has stalled.
    bool stream_ready() const;

    std::array<char, 1024> path_{};
    UniqueFd fd_;
    bool stream_ = false;
    int stall_ms_ = 0; // of a stream
    const char* kind_ = nullptr;
    std::uint64_t size_ = 0;
    RawImageHeader header_{};
    std::size_t header_length_ = 0;
    int open_error_ = 0;
    int header_error_ = 0;
    // A stream is consumed as it is read, whoever holds the source.
    mutable std::uint64_t position_ = 0;
    mutable StreamTap* tap_ = nullptr;
    mutable ImageGate* gate_ = nullptr;
    mutable bool stalled_ = false; // once stalled, a stream stays at its end
};
