// The boot environment: env_load from two fuzzed copies, then env_get,
// hs_printenv and env_set, and a second load that must find what a
// successful env_set stored.
// Input fields: control, copy 0, copy 1, name, value. A copy field is the
// start of the copy (crc word, flag byte, data); the rest of the copy is
// zero, or 0xFF with its fill bit. Control bits: 0/1 fix the CRC of copy
// 0/1, 2/3 fill copy 0/1 with 0xFF, 4 NOR devices, 5 copy 1 on the other
// flash type, 6 block 0 of /dev/mtd1 bad, 7 env_set.

#include "fuzz/fuzz_unit.h"
#include "tests/support/env_image.h"
#include "update/bootenv/boot_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The run's environment, kept for every input (it is about 1 MiB); each
    // load starts it afresh.
    static BootEnv env;
    SimUnit& unit = fuzz_unit();
    const auto fields = fuzz_fields(data, size, 5);
    const std::uint8_t flags = fuzz_flags(fields[0]);

    const bool nor = flags & 0x10;
    add_env_devices(unit, nor ? "nor" : "nand", flags & 0x40 ? "bad=0\n" : "");
    if (flags & 0x20) {
        if (nor)
            unit.add_nand(2, env_device_size, env_erase_size);
        else
            unit.add_nor(2, env_device_size, env_erase_size);
    }
    fuzz_put_env_copy(unit, 1, fields[1], flags & 0x04 ? 0xFF : 0x00, flags & 0x01);
    fuzz_put_env_copy(unit, 2, fields[2], flags & 0x08 ? 0xFF : 0x00, flags & 0x02);

    const std::string name = fuzz_text(fields[3]);
    const std::string value = fuzz_text(fields[4]);
    const bool loaded = env_load(env) == 0;
    const char* before = env_get(env, name.c_str());
    fuzz_check(loaded || before == nullptr, "nothing is found in an environment that did not load");
    (void)hs_printenv(env);

    if (flags & 0x80) {
        const bool stored = env_set(env, name.c_str(), value.c_str()) == 0;
        fuzz_check(loaded || !stored, "nothing is stored into an environment that did not load");
        const bool plain_name = !name.empty() && name.find('=') == std::string::npos;
        if (stored && plain_name) {
            fuzz_check(hs_printenv(env) == 0, "a stored environment prints");
            fuzz_check(env_load(env) == 0, "a stored environment loads again");
            const char* after = env_get(env, name.c_str());
            fuzz_check(after && value == after, "the next load finds what was stored");
        }
    }
    return 0;
}
