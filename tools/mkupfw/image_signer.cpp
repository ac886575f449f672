#include "tools/mkupfw/image_signer.h"

#include "tools/mkupfw/image_builder.h"
#include "tools/mkupfw/output_file.h"
#include "update/image/image_file.h"
#include "update/trust/image_trust.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mkupfw {

namespace {

// An image that was signed already may hold its trailer past the 4 GiB
// that the header's offsets reach; it is read so that it can be named.
constexpr std::uint64_t max_input_size = max_image_size + trust::trailer_size;

void refuse(const char* image_path, const char* reason)
{
    std::fprintf(stderr, "mkupfw: cannot sign %s: %s\n", image_path, reason);
}

// The same name, or another name of the same file.
bool same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    return std::strcmp(a, b) == 0 || (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
                                      sa.st_ino == sb.st_ino);
}

// Copies the whole input, which may be a pipe, into out_fd from its start.
// 0, or -1 after a message.
int copy_input(const char* path, int out_fd)
{
    UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        std::fprintf(stderr, "mkupfw: %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::vector<std::uint8_t> buf(65536);
    for (std::uint64_t done = 0;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "mkupfw: read %s: %s\n", path, std::strerror(errno));
            return -1;
        }
        if (n == 0)
            return 0;
        const auto got = static_cast<std::size_t>(n);
        if (done + got > max_input_size) {
            refuse(path, "larger than an upgrade image can be");
            return -1;
        }
        if (!write_at(out_fd, {buf.data(), got}, done))
            return -1;
        done += got;
    }
}

// An image to sign has its whole header, no trailer yet, every present
// entry inside the file after the header, and nothing after the last
// entry. 0, or -1 with the reason.
int check_layout(const ImageSource& image, std::span<char> reason)
{
    if (image.size() < image_header_size) {
        std::snprintf(reason.data(), reason.size(), "%" PRIu64 " bytes, too short for the %zu-byte header",
                      image.size(), image_header_size);
        return -1;
    }
    if (!image.header_whole()) {
        std::snprintf(reason.data(), reason.size(), "cannot read its header: %s", std::strerror(image.header_error()));
        return -1;
    }
    trust::SignedTrailer found;
    std::array<char, 128> why{};
    if (trust::read_image_trailer(image, found, why) == 0) {
        std::snprintf(reason.data(), reason.size(), "it is signed already, by key %s",
                      trust::key_id_text(found.trailer.key_id).data());
        return -1;
    }
    if (trust::has_trailer_magic(found.raw)) {
        std::snprintf(reason.data(), reason.size(), "it ends in a signature trailer already (%s)", why.data());
        return -1;
    }

    const ImageHeader header = decode_image_header(image.raw_header());
    std::uint64_t end = image_header_size;
    for (int slot = 0; slot < image_kind_count; ++slot) {
        const ImageEntry& e = header.entries[slot];
        if (!e.present())
            continue;
        const char* kind = image_kind_names[static_cast<std::size_t>(slot)];
        const std::uint64_t entry_end = std::uint64_t{e.offset} + e.size;
        if (e.offset < image_header_size) {
            std::snprintf(reason.data(), reason.size(), "entry %s starts inside the header (offset 0x%08X)", kind,
                          e.offset);
            return -1;
        }
        if (entry_end > image.size()) {
            std::snprintf(reason.data(), reason.size(),
                          "entry %s ends at byte %" PRIu64 ", past the end of the file (%" PRIu64 " bytes)", kind,
                          entry_end, image.size());
            return -1;
        }
        end = std::max(end, entry_end);
    }
    if (int a = 0, b = 0; entries_overlap(header, a, b)) {
        const ImageEntry& ea = header.entries[a];
        const ImageEntry& eb = header.entries[b];
        std::snprintf(reason.data(), reason.size(),
                      "entries %s (0x%08X, 0x%X bytes) and %s (0x%08X, 0x%X bytes) overlap",
                      image_kind_names[static_cast<std::size_t>(a)], ea.offset, ea.size,
                      image_kind_names[static_cast<std::size_t>(b)], eb.offset, eb.size);
        return -1;
    }
    if (image.size() > end) {
        std::snprintf(reason.data(), reason.size(), "%" PRIu64 " bytes follow the last entry", image.size() - end);
        return -1;
    }
    return 0;
}

} // namespace

int read_signing_key(const char* path, SigningKey& key)
{
    if (trust::read_secret_key(path, key.secret, key.public_key) == 0)
        return 0;
    std::fprintf(stderr, "mkupfw: %s is not a readable secret key file\n", path);
    return -1;
}

int sign_existing_image(const char* image_path, const char* output_path, const SigningKey& key)
{
    if (same_file(image_path, output_path)) {
        std::fprintf(stderr, "mkupfw: -o %s is the image to sign; write the signed image to a file of its own\n",
                     output_path);
        return -1;
    }
    OutputFile out;
    if (out.create(output_path) != 0 || copy_input(image_path, out.fd()) != 0)
        return -1;
    // The copy is what is checked and then signed, so a change to the input
    // in between cannot reach the signature.
    const ImageSource copy(UniqueFd(::fcntl(out.fd(), F_DUPFD_CLOEXEC, 0)), image_path);
    std::array<char, 192> reason{};
    if (check_layout(copy, reason) != 0) {
        refuse(image_path, reason.data());
        return -1;
    }
    if (trust::sign_image(out.fd(), key.secret, key.public_key) != 0)
        return -1;
    // Checked as signed, where the entries now lie; a copy that fails is
    // never committed.
    const ImageSource signed_copy(UniqueFd(::fcntl(out.fd(), F_DUPFD_CLOEXEC, 0)), image_path);
    static std::array<std::uint8_t, stream_buffer_size> buffer;
    if (check_img_crc(signed_copy, buffer) != 0) {
        refuse(image_path, "an entry's CRC-32 does not match");
        return -1;
    }
    if (out.commit() != 0)
        return -1;
    std::printf("key id  = %s\n", trust::key_id_text(trust::key_id_of(key.public_key)).data());
    return 0;
}

} // namespace mkupfw
