#pragma once

#include "common/unique_fd.h"
#include "update/image/image_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// The upgrade image of one run, opened once by the driver. Every reader
// takes this rather than the path, so that the file cannot be exchanged
// between one reader and the next: what the signature check passed is what
// the acceptance rules, the verification and the writer read.
//
// Trouble on the way in is kept, not reported: each reader reports it in
// its own words, as it did when it opened the file itself.
class ImageSource {
public:
    ImageSource() = default;
    // Opens path for reading and reads the header. An empty path or nullptr
    // gives a source without an image; so does one too long to keep.
    explicit ImageSource(const char* path);

    // The path as given, for messages ("" without one).
    const char* path() const { return path_.data(); }
    bool path_given() const { return path_[0] != '\0'; }
    bool opened() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // The file's size when it was opened.
    std::uint64_t size() const { return size_; }

    // The header as read at open; whole when all its bytes arrived.
    bool header_whole() const { return header_length_ == image_header_size; }
    std::span<const std::uint8_t, image_header_size> raw_header() const { return header_; }

    // The error numbers of a failed open and of a failed or short header read.
    int open_error() const { return open_error_; }
    int header_error() const { return header_error_; }

    // Reads count bytes at offset through the one descriptor: the number
    // read (short at the end of the file), or -1 when a read failed.
    ssize_t read_at(void* buf, std::size_t count, std::uint64_t offset) const;

private:
    std::array<char, 1024> path_{};
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    RawImageHeader header_{};
    std::size_t header_length_ = 0;
    int open_error_ = 0;
    int header_error_ = 0;
};
