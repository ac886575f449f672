#pragma once

// One run of update: loads the boot environment, parses the command line,
// runs the requested actions in their fixed order and returns the exit
// status. Option errors end the process from within.
int run_update_tool(int argc, char* argv[]);
