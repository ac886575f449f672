// The option parser on a unit with the camera's environment: the plan, the
// settings its steps store into the environment and the image path.
// Input: the arguments after the program name, each ending in a zero byte
// (the last one at the input's end); at most max_args of them.

#include "fuzz/fuzz_unit.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_camera.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/options.h"
#include "update/cli/steps.h"

#include <cstring>
#include <getopt.h>
#include <string>

namespace {

constexpr std::size_t max_args = 12;

constexpr const char* proc_mtd = "dev:    size   erasesize  name\n"
                                 "mtd0: 00008000 00004000 \"uboot\"\n"
                                 "mtd1: 00080000 00080000 \"env1\"\n"
                                 "mtd2: 00080000 00080000 \"env2\"\n";

// The camera's environment data area, entries up to the closing zero.
const std::vector<std::uint8_t>& camera_env_data()
{
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes;
        for (const std::string& entry : camera_env({})) {
            bytes.insert(bytes.end(), entry.begin(), entry.end());
            bytes.push_back(0);
        }
        bytes.push_back(0);
        return bytes;
    }();
    return data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The run's environment, kept for every input (it is about 1 MiB); each
    // load starts it afresh.
    static BootEnv env;
    SimUnit& unit = fuzz_unit();
    add_env_devices(unit);
    fuzz_put_env(unit, 1, camera_env_data(), 1);
    fuzz_put_env(unit, 2, camera_env_data(), 0);
    unit.write_file("/proc/mtd", proc_mtd);
    unit.write_file("/proc/cmdline", "console=ttyAMA0 ubi.mtd=fs1\n");
    fuzz_check(env_load(env) == 0, "the camera's environment loads");

    std::vector<std::string> args{"update"};
    for (std::size_t pos = 0; pos < size && args.size() <= max_args;) {
        const auto* start = reinterpret_cast<const char*>(data + pos);
        const std::size_t len = strnlen(start, size - pos);
        args.emplace_back(start, len);
        pos += len + 1;
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    RunPlan plan;
    parse_command_line(argc, argv.data(), plan);
    fuzz_check(plan.count <= plan.steps.size() && (!plan.too_many || plan.count == 0), "the plan fits its steps");
    fuzz_check(!plan.option_error || !plan.image_path, "an option error takes no image path");
    // getopt moves the operands behind the options in argv.
    if (plan.image_path)
        fuzz_check(std::strcmp(argv[argc - 1], plan.image_path) == 0, "the image path is the last argument");
    RunState state;
    for (const Step& step : plan.list()) {
        const int r = run_step(step, state, env);
        fuzz_check(r <= step_failed, "a step goes on, fails or returns a result code");
    }
    fuzz_check(strnlen(state.sn.data(), state.sn.size()) < state.sn.size() &&
                   strnlen(state.boot_file.data(), state.boot_file.size()) < state.boot_file.size(),
               "the kept values are terminated");

    // Whatever the settings stored, the environment loads again.
    fuzz_check(env_load(env) == 0, "the stored settings load again");
    return 0;
}
