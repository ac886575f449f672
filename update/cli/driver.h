#pragma once

// One run of update: parses the command line into a plan, takes the lock
// when the plan may write, loads the boot environment, runs the plan's steps
// in command-line order and then the requested actions in their fixed order,
// writes the result log and returns the exit status.
int run_update_tool(int argc, char* argv[]);
