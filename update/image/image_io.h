#pragma once

#include "update/image/image_format.h"
#include "update/image/image_source.h"
#include "update/image/pass_observer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// Pieces shared by the image operations.

// The header of the image as read at open (its first 2048 bytes), with the
// messages every reader gives for an image that did not open or cannot
// hold a header. 0, or -1.
int read_image_header(const ImageSource& image, std::span<std::uint8_t, image_header_size> header);
// read_image_header, with the header decoded.
int read_image_header(const ImageSource& image, ImageHeader& header);

// What copy_image_bytes moved: the count and its running CRC-32.
struct CopiedBytes {
    std::uint32_t count = 0;
    std::uint32_t crc = 0;
};

// Copies size bytes from offset of the image into out_fd; the copy ends
// early, without error, where the image ends. observer (when given) sees
// every byte. 0, or -1 after a message.
int copy_image_bytes(const ImageSource& image, int out_fd, std::uint32_t offset, std::uint32_t size, CopiedBytes& copied,
                     StreamBuffer buffer, PassObserver* observer = nullptr);

// What copy_entry made of an entry.
struct EntryCopy {
    int copied = 0;       // copy_image_bytes' result: 0, or -1 after its message
    int verdict = 0;      // the observer's on the pass, 0 without one
    bool matches = false; // the bytes are the entry's, by their count and CRC-32
};

// The one copy-and-check of an entry staged in a file (a program, the tool
// file, the boot loader's copy, a stream's entry): its bytes into out under
// one pass of observer (when given), compared with the entry. No message
// of its own; the caller commits the file, or not, and says why.
EntryCopy copy_entry(const ImageSource& image, int out, const ImageEntry& entry, const Pass& pass,
                     StreamBuffer buffer, PassObserver* observer = nullptr);

// Hands the image's header to the observer as one pass. 0 (also without an
// observer), or the observer's result.
int observe_header(PassObserver* observer, const ImageSource& image);

inline bool has_text(const char* s) { return s && *s; }

// False, after the message every image operation gives, without a path.
bool image_path_given(const ImageSource& image);
