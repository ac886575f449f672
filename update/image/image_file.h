#pragma once

#include "update/image/image_format.h"
#include "update/image/image_source.h"
#include "update/image/pass_observer.h"

#include <cstdint>

// Operations on an upgrade image, read through its one descriptor and the
// caller's stream buffer; results are 0 or -1 after a message on stderr
// (image_analysis also passes on what its observer or judge returned). The
// header is the one read at open (read_image_header).

// The -l listing.
int image_show_info(const ImageSource& image);
// Checks the CRC-32 of every present, named entry. observer (when given)
// sees each entry checked as one pass; one it refuses fails the check.
int check_img_crc(const ImageSource& image, StreamBuffer buffer, PassObserver* observer = nullptr);
// Checks one entry's CRC-32, as check_img_crc does for each.
int check_entry_crc(const ImageSource& image, int slot, const ImageEntry& entry, StreamBuffer buffer,
                    PassObserver* observer = nullptr);
// Copies size bytes from offset of the image into a new file that takes
// out_path's place, mode 0644, once it is whole and on the disk.
int image_copy_slice(const ImageSource& image, const char* out_path, std::uint32_t offset, std::uint32_t size,
                     StreamBuffer buffer);
// The -a action: places the "cmd" entry at /dev/shm/update. With an
// observer, a copy it does not pass is not placed; its result is returned.
// A stream is read to its end and judged (when a judge is given) first.
int image_analysis(const ImageSource& image, StreamBuffer buffer, PassObserver* observer = nullptr,
                   StreamJudge* judge = nullptr);
