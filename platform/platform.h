#pragma once

namespace platform {

// Called first thing in every main. The simulated unit refuses to run
// without SIM_ROOT; the real unit has nothing to prepare.
void init();

} // namespace platform
