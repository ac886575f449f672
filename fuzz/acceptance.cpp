// The acceptance check: the chipinfo from the boot environment or the
// EEPROM, the unit's probes and the rules, against a fuzzed image header.
// Input fields: control, image header, the environment's data area (good
// CRC), EEPROM bytes, /tmp/sensor_type, /tmp/codec_type, /dev/mem (the MDIO
// window's text). Control bits: 0 pad the header to its full size, 1 the
// EEPROM is fitted, 2 the read of EEPROM byte 5 fails, 3/4/5 the three AI
// libraries are installed, 6 the MDIO window exists, 7 no boot environment.

#include "fuzz/fuzz_unit.h"
#include "tests/support/env_image.h"
#include "update/acceptance/acceptance.h"
#include "update/bootenv/boot_env.h"
#include "update/image/image_format.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<const char*, 3> ai_libraries = {"/opt/app/libs/libvinlpr.so",
                                                     "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651",
                                                     "/opt/app/libs/libfocus_reclp_lib.so"};

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> field)
{
    return std::vector<std::uint8_t>(field.begin(), field.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The run's environment, kept for every input (it is about 1 MiB); each
    // load starts it afresh.
    static BootEnv env;
    SimUnit& unit = fuzz_unit();
    const auto fields = fuzz_fields(data, size, 7);
    const std::uint8_t flags = fuzz_flags(fields[0]);

    std::vector<std::uint8_t> header = bytes_of(fields[1]);
    if (flags & 0x01)
        header.resize(std::max(header.size(), image_header_size), 0);
    unit.write_bytes("/dev/shm/updateFM.bin", header);

    if (!(flags & 0x80)) {
        add_env_devices(unit);
        fuzz_put_env(unit, 1, fields[2], 1);
        fuzz_put_env(unit, 2, fields[2], 0);
    }
    if (flags & 0x02)
        unit.write_bytes("/dev/i2c-3", bytes_of(fields[3]));
    if (flags & 0x04)
        unit.write_file("/dev/i2c-3.fail", "5");
    for (std::size_t i = 0; i < ai_libraries.size(); ++i) {
        if (flags & (0x08 << i))
            unit.write_file(ai_libraries[i], "");
    }
    unit.write_bytes("/tmp/sensor_type", bytes_of(fields[4]));
    unit.write_bytes("/tmp/codec_type", bytes_of(fields[5]));
    if (flags & 0x40)
        unit.write_bytes("/dev/mem", bytes_of(fields[6]));

    (void)env_load(env);
    std::array<char, 256> message{};
    const int code = UPFW_check_hardware(env, ImageSource(unit.path("/dev/shm/updateFM.bin").c_str()), message);
    fuzz_check(code == 0 || code == -1 || code == -15 || code == -16 || code == -19, "a known result code");
    fuzz_check(strnlen(message.data(), message.size()) < message.size(), "the message is terminated");
    fuzz_check((code == 0) == (message[0] == '\0'), "a refusal, and only a refusal, gives its reason");
    return 0;
}
