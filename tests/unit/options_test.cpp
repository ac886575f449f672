#include "update/cli/options.h"

#include "tests/support/own_env.h"
#include "tests/support/capture_output.h"
#include "tests/support/command_line.h"
#include "tests/support/env_image.h"
#include "tests/support/sim_unit.h"
#include "update/bootenv/boot_env.h"
#include "update/cli/driver.h"
#include "update/cli/steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class OptionParser : public testing::Test, protected OwnEnv {
protected:
    void SetUp() override { add_env(unit, {"bootdelay=1"}); }

    // The plan, made as the driver makes it; parsing prints nothing.
    RunPlan plan_of(CommandLine& a)
    {
        RunPlan plan;
        const Captured got = capture_output([&] {
            parse_command_line(a.argc(), a.argv.data(), plan);
            return 0;
        });
        EXPECT_EQ(got.out + got.err, "");
        return plan;
    }
    // The whole driver in this process: a refusal comes back as the exit
    // status, with the usage or the reason already printed.
    Captured run(std::vector<std::string> args)
    {
        CommandLine a(std::move(args));
        return capture_output([&] { return run_update_tool(a.argc(), a.argv.data()); });
    }

    SimUnit unit;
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
        const Captured got = run(c.args);
        EXPECT_EQ(got.result, option_error_exit);
        EXPECT_TRUE(got.err.ends_with(c.err_end)) << got.err;
        EXPECT_EQ(got.out.find("--help") != std::string::npos, c.usage) << got.out;
        renew_env();
    }
}

TEST_F(OptionParser, GoodOptionsGoOnWithTheImagePath)
{
    ASSERT_EQ(env_load(env), 0);
    CommandLine a({"-u", "--delay", "3", "/tmp/image.bin"});
    const RunPlan plan = plan_of(a);
    EXPECT_FALSE(plan.option_error);
    EXPECT_TRUE(plan.has('u'));
    EXPECT_STREQ(plan.image_path, "/tmp/image.bin");
    // Nothing is stored until the step runs.
    EXPECT_STREQ(env_get(env, "bootdelay"), "1");
    RunState state;
    for (const Step& step : plan.list())
        EXPECT_EQ(run_step(step, state, env), 0);
    EXPECT_STREQ(env_get(env, "bootdelay"), "3");
}

// The steps in command-line order, each with its value; parsing stops at
// the first option error, keeping what came before it.
TEST_F(OptionParser, ThePlanIsTheCommandLineInOrder)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<int, std::string>> steps; // "" for no value
        bool option_error;
        const char* image_path;
    };
    const Case cases[] = {
        {{}, {}, false, nullptr},
        {{"-D", "3", "-vu", "--sn=x", "a.bin"}, {{'D', "3"}, {'v', ""}, {'u', ""}, {'N', "x"}}, false, "a.bin"},
        {{"a.bin", "-S2", "--conf"}, {{'S', "2"}, {opt_confirm, ""}}, false, "a.bin"},
        {{"-l", "one.bin", "two.bin"}, {{'l', ""}}, false, nullptr},
        {{"--help", "-N", "x", "--bogus", "-u", "a.bin"}, {{opt_help, ""}, {'N', "x"}}, true, nullptr},
        {{"-v", "-?", "-u"}, {{'v', ""}}, true, nullptr},
        {{"--", "-u"}, {}, false, "-u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        CommandLine a(c.args);
        const RunPlan plan = plan_of(a);
        std::vector<std::pair<int, std::string>> steps;
        for (const Step& s : plan.list())
            steps.emplace_back(s.code, s.value ? s.value : "");
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(plan.option_error, c.option_error);
        EXPECT_STREQ(plan.image_path, c.image_path);
        EXPECT_FALSE(plan.too_many);
    }
}

TEST_F(OptionParser, TooManyOptionsKeepNone)
{
    std::vector<std::string> args;
    for (std::size_t i = 0; i < max_steps; ++i)
        args.push_back("-v");
    CommandLine fits(args);
    EXPECT_EQ(plan_of(fits).count, max_steps);
    args.push_back("-v");
    CommandLine over(args);
    const RunPlan plan = plan_of(over);
    EXPECT_TRUE(plan.too_many);
    EXPECT_EQ(plan.count, 0u);
    EXPECT_FALSE(plan.writes());
}

// The report of an option error is getopt_long's own diagnostic, found by
// a second scan over the argv the first one permuted, then the parser's line.
TEST_F(OptionParser, TheErrorIsReportedInGetoptsWords)
{
    CommandLine a({"a.bin", "-D", "3", "b.bin", "--bogus", "-u"});
    const RunPlan plan = plan_of(a);
    ASSERT_TRUE(plan.option_error);
    const Captured got = capture_output([&] {
        report_option_error(a.argc(), a.argv.data());
        return 0;
    });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "update: unrecognized option '--bogus'\nError: Unknow option\n");
    EXPECT_EQ(opterr, 1);
}
