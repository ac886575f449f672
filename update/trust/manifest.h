#pragma once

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
int compute_manifest(int fd, std::uint64_t covered_size, Manifest& manifest, const char*& problem);

} // namespace trust
