// The upgrade image over a file on the unit: header, listing, CRC
// verification, copying of every entry and the analysis action.
// Input: the image file. When bit 0 of the header's last byte is set, every
// entry's CRC is made to match the bytes it covers, so the fuzzer gets past
// the verification.

#include "common/unique_fd.h"
#include "tests/support/stream_buffer.h"
#include "fuzz/fuzz_unit.h"
#include "update/image/image_file.h"
#include "update/image/image_format.h"
#include "update/image/image_io.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr const char* image_path = "/dev/shm/updateFM.bin";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SimUnit& unit = fuzz_unit();
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() >= image_header_size && (bytes[image_header_size - 1] & 1))
        fuzz_fix_crcs(bytes);
    unit.write_bytes(image_path, bytes);
    const std::string path = unit.path(image_path);

    const ImageSource image(path.c_str());
    RawImageHeader raw{};
    const bool header_read = read_image_header(image, raw) == 0;
    fuzz_check(header_read == (size >= image_header_size), "the header reads exactly when the file holds one");
    (void)image_show_info(image);
    const bool verified = check_img_crc(image, test_stream_buffer()) == 0;

    const bool analysed = image_analysis(image, test_stream_buffer()) == 0;
    struct stat st;
    const bool placed = ::stat(unit.path("/dev/shm/update").c_str(), &st) == 0;
    fuzz_check(!placed || analysed, "a program is placed only by a successful analysis");

    if (!header_read)
        return 0;
    const ImageHeader header = decode_image_header(raw);
    const std::string slice = unit.path("/tmp/slice");
    for (const ImageEntry& e : header.entries) {
        if (image_copy_slice(image, slice.c_str(), e.offset, e.size, test_stream_buffer()) != 0)
            continue;
        // A verified image holds every checked entry whole.
        if (verified && e.checked()) {
            fuzz_check(::stat(slice.c_str(), &st) == 0 && st.st_size == e.size, "a verified entry copies whole");
        }
    }
    return 0;
}
