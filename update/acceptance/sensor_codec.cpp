#include "update/acceptance/sensor_codec.h"

#include "platform/outside_file.h"
#include "platform/unit_path.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

struct SensorName {
    const char* name;
    SensorKind kind;
};

// Tried in this order; the first agreeing name wins.
constexpr std::array<SensorName, 5> sensor_names = {{
    {"imx327", SensorKind::imx327},
    {"imx334", SensorKind::imx334},
    {"imx385", SensorKind::imx385},
    {"imx385_lvds", SensorKind::imx385_lvds},
    {"imx415", SensorKind::imx415},
}};

constexpr const char* codec_external_8822 = "codec_external_8822";

using TypeText = std::array<char, 33>;

// One read of at most 32 bytes; false when the file does not open. One
// that is not a regular file counts as missing.
bool read_type_file(const char* path, TypeText& text)
{
    const platform::OutsideFile file = platform::open_outside_file(platform::unit_path(path).c_str());
    if (file.kind)
        std::fprintf(stderr, "%s is %s, not a regular file: not read\n", path, file.kind);
    if (!file.fd.valid())
        return false;
    (void)!::read(file.fd.get(), text.data(), text.size() - 1);
    return true;
}

} // namespace

// The file normally ends in a newline, so the text without its last
// character must agree with a name. An empty text never agrees: the length
// minus one wraps to the largest count and the first character differs.
SensorKind read_sensor_kind()
{
    TypeText text{};
    read_type_file("/tmp/sensor_type", text);
    std::size_t n = std::strlen(text.data()) - 1;
    for (const SensorName& s : sensor_names) {
        if (std::strncmp(text.data(), s.name, n) == 0)
            return s.kind;
    }
    return SensorKind::none;
}

// The whole text, newline included, must be a prefix of the codec's name.
bool read_codec_external()
{
    TypeText text{};
    if (!read_type_file("/tmp/codec_type", text))
        return false;
    return std::strncmp(text.data(), codec_external_8822, std::strlen(text.data())) == 0;
}
