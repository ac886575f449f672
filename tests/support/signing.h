#pragma once

#include "update/trust/keys.h"
#include "update/trust/trailer.h"

#include <cstdint>
#include <string>
#include <vector>

class SimUnit;

// A signing key pair made with mkupfw's own code, in a directory of its own
// that goes away with it.
class TestKey {
public:
    explicit TestKey(const std::string& name = "release");
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    std::string secret_path() const { return base_ + ".key"; }
    std::string public_path() const { return base_ + ".pub"; }
    trust::KeyId id() const { return id_; }
    std::string id_text() const;

    // The image signed as mkupfw --sign signs it: the manifest after the
    // header, the entries behind it, the trailer at the end.
    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& image) const;
    // The image with only the trailer appended, as earlier releases signed.
    std::vector<std::uint8_t> sign_trailer_only(const std::vector<std::uint8_t>& image) const;
    // Makes the unit trust this key (/etc/upfw/keys/<name>.pub).
    void install_on(const SimUnit& unit) const;

private:
    std::vector<std::uint8_t> signed_with(const std::vector<std::uint8_t>& image,
                                          int (*sign)(int, const trust::SecretKey&, const trust::PublicKey&)) const;
    std::string dir_;
    std::string name_;
    std::string base_;
    trust::KeyId id_{};
};
