#include "tests/support/upgrade_image.h"

#include "common/crc32.h"
#include "common/unique_fd.h"
#include "tools/mkupfw/image_builder.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

UniqueFd memory_file(const std::vector<std::uint8_t>& bytes)
{
    // The file has no path and vanishes with its last descriptor. pwrite leaves the file position
    // at 0.
    UniqueFd fd(memfd_create("upgrade-image", MFD_CLOEXEC));
    if (!fd.valid())
        throw std::runtime_error("memfd_create failed");
    if (!bytes.empty() && pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot fill a memory file");
    return fd;
}

} // namespace

UpgradeImageContents& UpgradeImageContents::with(ImageKind kind, std::vector<std::uint8_t> bytes, FirmwareVersion version)
{
    data[static_cast<int>(kind)] = std::move(bytes);
    versions[static_cast<int>(kind)] = version;
    return *this;
}

UpgradeImage make_upgrade_image(const UpgradeImageContents& contents)
{
    mkupfw::ImagePlan plan;
    plan.versions = contents.versions;
    plan.date = contents.date;
    plan.ai_upfw_val = contents.ai_upfw_val;
    // Owns the descriptors that plan.inputs only refers to by number, so it must live until the
    // builder has returned.
    std::array<UniqueFd, image_kind_count> inputs;
    for (int i = 0; i < image_kind_count; ++i) {
        if (contents.data[i].empty())
            continue;
        inputs[i] = memory_file(contents.data[i]);
        plan.inputs[i] = {inputs[i].get(), image_kind_names[i]};
    }
    UniqueFd out = memory_file({});
    UpgradeImage image;
    if (mkupfw::build_upgrade_image(plan, out.get(), image.header) != 0)
        throw std::runtime_error("the image builder refused the contents");
    struct stat st;
    if (fstat(out.get(), &st) != 0)
        throw std::runtime_error("fstat failed");
    image.bytes.resize(static_cast<std::size_t>(st.st_size));
    if (pread(out.get(), image.bytes.data(), image.bytes.size(), 0) != st.st_size)
        throw std::runtime_error("cannot read the built image");
    return image;
}

std::vector<std::uint8_t> raw_upgrade_image(const ImageHeader& header, const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> bytes(image_header_size);
    encode_image_header(header, std::span<std::uint8_t, image_header_size>(bytes.data(), image_header_size));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::string record_text(const char* name, const ImageEntry& e)
{
    char text[128];
    std::snprintf(text, sizeof text, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, e.version, e.size, e.date);
    return text;
}

std::vector<std::uint8_t> pattern_bytes(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> bytes(n);
    // A xorshift generator: the same seed repeats the same bytes, and a shorter request is a
    // prefix of a longer one.
    std::uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

void force_crc(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t size, std::size_t at,
               std::uint32_t wanted)
{
    const std::uint8_t* entry = bytes.data() + from;
    auto crc = [&] { return crc32_update(0, entry, size); };
    auto patch = [&] { return std::span<std::uint8_t>(bytes.data() + from + at, 4); };
    // at + 4 must not exceed size. The four bytes are cleared so that base is the CRC with no
    // patch bit set.
    std::fill(patch().begin(), patch().end(), 0);
    const std::uint32_t base = crc();
    // The CRC of equal-length data is affine in its bits: the effect of each
    // of the 32 patch bits, reduced to one basis row per leading bit, names
    // the bits that turn base into wanted.
    std::array<std::uint32_t, 32> effect{};
    std::array<std::uint32_t, 32> bits{};
    for (unsigned i = 0; i < 32; ++i) {
        // Tries one bit at a time: bit 10 is byte 1, value 4.
        patch()[i / 8] = static_cast<std::uint8_t>(1u << (i % 8));
        std::uint32_t e = crc() ^ base;
        std::uint32_t b = 1u << i;
        patch()[i / 8] = 0;
        for (int top = 31; top >= 0 && e; --top) {
            if (!((e >> top) & 1))
                continue;
            if (!effect[top]) {
                effect[top] = e;
                bits[top] = b;
                break;
            }
            // Both values take the same xors, so effect[top] stays exactly the CRC change caused
            // by the bits in bits[top].
            e ^= effect[top];
            b ^= bits[top];
        }
    }
    std::uint32_t rest = wanted ^ base;
    std::uint32_t choice = 0;
    // Going down from bit 31 works because a row has no bit above its leading one, so bits already
    // settled stay settled.
    for (int top = 31; top >= 0; --top) {
        if ((rest >> top) & 1) {
            rest ^= effect[top];
            choice ^= bits[top];
        }
    }
    // Each trial put its byte back to 0, so setting the chosen bits is enough.
    for (unsigned i = 0; i < 32; ++i) {
        if ((choice >> i) & 1)
            patch()[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
}
