#include "update/cli/options.h"

#include <cstdio>

namespace {

// The options that only read. Everything else may write (a new option takes
// the lock unless it is added here).
bool read_only(int code)
{
    return code == opt_help || code == 'v' || code == opt_show || code == 'l' || code == opt_status;
}

// getopt_long from a fresh start, reporting as asked; the caller's setting
// of opterr is kept.
template <class Each>
void scan(int argc, char* argv[], bool reporting, Each each)
{
    const int caller_reporting = opterr;
    opterr = reporting ? 1 : 0;
    optind = 0;
    int code;
    while ((code = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1) {
        if (!each(code))
            break;
    }
    opterr = caller_reporting;
}

} // namespace

bool RunPlan::has(int code) const
{
    for (const Step& s : list()) {
        if (s.code == code)
            return true;
    }
    return false;
}

bool RunPlan::writes() const
{
    for (const Step& s : list()) {
        if (!read_only(s.code))
            return true;
    }
    return false;
}

void parse_command_line(int argc, char* argv[], RunPlan& plan)
{
    plan = RunPlan{};
    std::size_t given = 0;
    scan(argc, argv, false, [&](int code) {
        if (code == '?') {
            plan.option_error = true;
            return false;
        }
        if (given < plan.steps.size())
            plan.steps[given] = {code, optarg};
        ++given;
        return true;
    });
    plan.too_many = given > plan.steps.size();
    plan.count = plan.too_many ? 0 : given;
    if (!plan.option_error && optind == argc - 1)
        plan.image_path = argv[optind];
}

void report_option_error(int argc, char* argv[])
{
    // getopt_long moves options ahead of operands keeping their order, so
    // this scan meets the same error, and its diagnostic is getopt's own.
    scan(argc, argv, true, [](int code) { return code != '?'; });
    std::fputs("Error: Unknow option\n", stderr);
}
