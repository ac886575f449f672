#pragma once

// One run of update: takes the run lock when the command line may write,
// loads the boot environment, parses the command line, runs the requested
// actions in their fixed order and returns the exit status, that of an
// option error too.
int run_update_tool(int argc, char* argv[]);
