#include "tests/support/signing.h"

#include "common/unique_fd.h"
#include "tests/support/sim_unit.h"
#include "update/trust/image_trust.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

TestKey::TestKey(const std::string& name) : name_(name)
{
    std::string templ = (fs::temp_directory_path() / "testkey.XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in templ.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp");
    dir_ = templ;
    base_ = dir_ + "/" + name;
    if (trust::generate_key_files(base_.c_str(), id_) != 0)
        throw std::runtime_error("key generation failed");
}

TestKey::~TestKey()
{
    // Given an error code, remove_all() reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string TestKey::id_text() const { return trust::key_id_text(id_).data(); }

std::vector<std::uint8_t> TestKey::sign(const std::vector<std::uint8_t>& image) const
{
    return signed_with(image, trust::sign_image);
}

std::vector<std::uint8_t> TestKey::sign_trailer_only(const std::vector<std::uint8_t>& image) const
{
    return signed_with(image, trust::append_trailer);
}

std::vector<std::uint8_t> TestKey::signed_with(const std::vector<std::uint8_t>& image,
                                               int (*sign)(int, const trust::SecretKey&, const trust::PublicKey&)) const
{
    const std::string path = dir_ + "/image";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    trust::SecretKey secret;
    trust::PublicKey pub;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    const bool ok = fd.valid() && trust::read_secret_key(secret_path().c_str(), secret, pub) == 0 &&
                    sign(fd.get(), secret, pub) == 0;
    if (!ok)
        throw std::runtime_error("signing failed");
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void TestKey::install_on(const SimUnit& unit) const
{
    unit.make_dir("/etc/upfw/keys");
    std::ifstream in(public_path());
    unit.write_file("/etc/upfw/keys/" + name_ + ".pub",
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}
