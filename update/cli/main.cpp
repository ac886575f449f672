/*
 * Sets up the platform first, then exits with the tool's result.
 */
#include "platform/platform.h"
#include "update/cli/driver.h"

#include <cstdlib>

int main(int argc, char* argv[])
{
    platform::init();
    std::exit(run_update_tool(argc, argv));
}
