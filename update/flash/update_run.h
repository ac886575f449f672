#pragma once

// Installs an upgrade image into the bank that is not running and switches
// the boot settings to it. 0, a negative code, or partition bits with the
// writer's or checker's code.
int UPFW_run_update(const char* image_path);
// mkdir -p with mode 0775; 0 or -1.
int make_dirs(const char* path);
