#pragma once

namespace platform {

// Called once an upgrade image has passed its signature check, before
// anything reads it for use. The camera does nothing here; the simulated
// unit can replace the file's bytes at this point (SIM_REPLACE_VERIFIED_IMAGE)
// to show that the run checks again what it reads.
void image_verified(const char* image_path);

} // namespace platform
