#include "update/flash/update_run.h"

// Placeholder until the update run lands; nothing here succeeds.
int UPFW_run_update(const char*) { return -1; }
int make_dirs(const char*) { return -1; }
