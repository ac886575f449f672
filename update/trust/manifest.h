#pragma once

#include "update/image/image_format.h"
#include "update/image/image_source.h"
#include "update/image/pass_observer.h"
#include "update/trust/trailer.h"

#include <cstdint>
#include <span>

namespace trust {

// A running SHA-256.
class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> data);
    Digest finish();

private:
    alignas(16) std::array<std::uint8_t, 128> state_{}; // crypto_hash_sha256_state
};

// Computes the manifest of the first covered_size bytes of the open image in
// one pass from its start, through a fixed buffer. 0, or -1 with problem
// naming the cause (a read error, an entry that reaches past those bytes).
// observer, when given, sees each byte hashed, in a pass its caller opened.
int compute_manifest(const ImageSource& image, std::uint64_t covered_size, Manifest& manifest, const char*& problem,
                     PassObserver* observer = nullptr);

// The digests of the header and of each present entry, fed with the image's
// bytes at their positions, in order.
class PartDigests {
public:
    explicit PartDigests(const ImageHeader& header) : header_(header) {}
    void feed(std::uint64_t position, std::span<const std::uint8_t> data);
    // Fills the manifest's header and entry digests.
    void finish(Manifest& manifest);
    const ImageHeader& header() const { return header_; }

private:
    ImageHeader header_;
    Sha256 head_;
    std::array<Sha256, image_kind_count> entries_;
};

} // namespace trust
