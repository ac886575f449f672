#pragma once

// The key pair of the stream target's signed seeds. Fixed, so that the
// seeds written once stay signed by the key the target trusts; it signs
// nothing but fuzz inputs.
inline constexpr const char* fuzz_public_key =
    "upfw-ed25519 d9ffe5606ab1a4974f5e7e7d36223b47d91f2164f9411f968d33c9b3032352da\n";
inline constexpr const char* fuzz_secret_key =
    "upfw-ed25519-secret 16ef4cb6c3c0fa0e129c8d59f2dc7ca3eefd57dc220fe64b163c352a09fd4e62"
    "d9ffe5606ab1a4974f5e7e7d36223b47d91f2164f9411f968d33c9b3032352da\n";
