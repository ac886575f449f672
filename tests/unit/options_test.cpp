/*
 * Runs command lines through parse_arguments inside the test process and checks the returned
 * status, the captured output, the RunState and the boot environment. SetUp loads an environment
 * holding bootdelay=1 before a test parses, because --delay shows its effect in that variable.
 */
#include "update/cli/options.h"

#include "tests/support/capture_output.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The parser runs in the calling process: a refusal comes back as the exit
// status for the driver, with the usage or the reason already printed.
class OptionParser : public testing::Test {
protected:
    void SetUp() override
    {
        add_env(unit, {"bootdelay=1"});
        ASSERT_EQ(env_load(), 0);
    }
    void TearDown() override { env_free(); }

    Captured parse(std::vector<std::string> args)
    {
        args.insert(args.begin(), "update");
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // parse is over.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // Added to argv only: args.size() remains the argument count, and argv[argc] is null as in
        // main.
        argv.push_back(nullptr);
        optind = 0; // a fresh scan, as in a new process
        return capture_output([&] { return parse_arguments(static_cast<int>(args.size()), argv.data(), state); });
    }

    SimUnit unit;
    RunState state;
};

} // namespace

TEST_F(OptionParser, RefusalsReturnTheExitStatusToTheCaller)
{
    struct Case {
        std::vector<std::string> args;
        std::string err_end;
        bool usage;
    };
    const std::string long_path(image_path_max + 1, 'p');
    const Case cases[] = {
        {{"--bogus"}, "Error: Unknow option\n", true},
        {{"-u", "-N"}, "Error: Unknow option\n", true},
        {{"-l", long_path}, "characters): " + long_path + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back().substr(0, 8));
        // The fixture's state is shared by the loop, so options set by one case must not reach the
        // next.
        state = RunState{};
        const Captured got = parse(c.args);
        EXPECT_EQ(got.result, option_error_exit);
        EXPECT_TRUE(got.err.ends_with(c.err_end)) << got.err;
        // The text "--help" in stdout stands for the usage, which the overlong path must not
        // print.
        EXPECT_EQ(got.out.find("--help") != std::string::npos, c.usage) << got.out;
    }
}

TEST_F(OptionParser, GoodOptionsGoOnWithTheImagePath)
{
    const Captured got = parse({"-u", "--delay", "3", "/tmp/image.bin"});
    EXPECT_EQ(got.result, 0);
    EXPECT_TRUE(state.update);
    EXPECT_TRUE(state.image_path_given);
    EXPECT_STREQ(state.image_path.data(), "/tmp/image.bin");
    EXPECT_STREQ(env_get("bootdelay"), "3");
}
