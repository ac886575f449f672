#pragma once

#include "update/image/image_format.h"
#include "update/image/image_source.h"
#include "update/trust/signed_manifest.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trust {

// The check of an image with a signed manifest on a unit with keys, for a
// file and a stream alike: the manifest, its key, its signature and the
// header's digest before anything reads an entry; then every block of every
// entry hashed as a whole and compared with its signed digest before any
// byte of it is handed to a reader.
class BlockCheck final : public ImageGate, public StreamTap, public StreamJudge {
public:
    BlockCheck() = default;
    BlockCheck(const BlockCheck&) = delete;
    BlockCheck& operator=(const BlockCheck&) = delete;
    // The image is read as it is again.
    ~BlockCheck();

    // Reads and checks the manifest; once it has passed, every read of the
    // image goes through this. 0, or image_refused with
    // "Image %s refused: <reason>\n" in message().
    int open(const ImageSource& image);

    ssize_t read_at(const ImageSource& image, void* buf, std::size_t count, std::uint64_t offset) override;
    // A stream's bytes after the signed ones.
    void bytes(std::uint64_t position, std::span<const std::uint8_t> data) override;
    // After the whole stream was read: nothing, or a trailer, may follow the
    // signed bytes. 0, or image_refused.
    int verdict() override;

    // A block read differed from its digest: the run ends with image_changed.
    bool failed() const { return failed_; }
    const char* message() const { return message_.data(); }
    const KeyId& key_id() const { return fields_.key_id; }

private:
    int refuse(const ImageSource& image, const char* reason);
    int read_manifest(const ImageSource& image, std::span<char> reason);
    struct Block {
        std::size_t index = 0;  // in its entry
        std::uint64_t at = 0;   // in the image
        std::size_t length = 0;
    };
    Block block_of(int slot, std::uint64_t offset) const;
    // Reads block b of slot into `into` and checks it: its length, 0 when
    // the image ends inside it, -1 when a read failed or (failed_ set, after
    // a message) it differs from its digest.
    ssize_t read_block(const ImageSource& image, int slot, const Block& b, std::uint8_t* into);

    const ImageSource* image_ = nullptr;
    ImageHeader header_;
    ManifestFields fields_;
    std::vector<std::uint8_t> area_;
    std::array<std::size_t, image_kind_count> first_digest_{};
    // The checked block that readers of part of a block are served from.
    std::vector<std::uint8_t> held_bytes_;
    int held_slot_ = -1;
    Block held_;
    std::uint64_t tail_ = 0;         // a stream's bytes after the signed ones
    std::array<std::uint8_t, 8> tail_start_{};
    bool gate_set_ = false;
    bool failed_ = false;
    std::array<char, 256> message_{};
};

} // namespace trust
