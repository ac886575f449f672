// update --status on whatever the unit holds: a fuzzed environment (one good
// copy), result log, version floor and kernel command line. The output must
// be one valid JSON object, or nothing when the environment did not load.
// Input fields: control, environment data area, result log, floor file,
// /proc/cmdline. Control bit 0: no environment devices at all.

#include "fuzz/fuzz_unit.h"
#include "tests/support/env_image.h"
#include "tests/support/json_check.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/status.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The run's environment, kept for every input (it is about 1 MiB); each
    // load starts it afresh.
    static BootEnv env;
    SimUnit& unit = fuzz_unit();
    const auto fields = fuzz_fields(data, size, 5);
    const std::uint8_t flags = fuzz_flags(fields[0]);
    if (!(flags & 0x01)) {
        add_env_devices(unit);
        fuzz_put_env(unit, 1, fields[1], 1);
    }
    unit.write_bytes("/mnt/nand/upfw.log", {fields[2].begin(), fields[2].end()});
    if (!fields[3].empty())
        unit.write_bytes("/etc/upfw/min-version", {fields[3].begin(), fields[3].end()});
    unit.write_bytes("/proc/cmdline", {fields[4].begin(), fields[4].end()});

    const bool loaded = env_load(env) == 0;
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    const int result = print_status(env, out);
    std::fclose(out);
    const std::string_view printed(text, length);
    fuzz_check(result == (loaded ? 0 : -1), "the status fails exactly when the environment did not load");
    fuzz_check(loaded ? json_valid(printed) && printed.ends_with("}\n") : printed.empty(),
               "the status is one JSON object, or nothing");
    std::free(text);
    return 0;
}
