#pragma once

#include "update/image/image_source.h"
#include "update/image/pass_observer.h"

#include <cstdint>

// A signal that arrived while the boot loader or the environment was being
// written was held to the end of that work; the run stopped at its next
// step, before the boot settings were switched.
inline constexpr int run_interrupted = -41;

// Installs an upgrade image into the bank that is not running and switches
// the boot settings to it. 0, a negative code, or partition bits with the
// writer's or checker's code. observer (when given) watches every byte the
// run reads from the image and the read-back; a pass it refuses ends the run
// with its result, before the boot settings are switched.
// A stream is read once and judged (when a judge is given) after its last
// byte, before anything is recorded, placed or switched.
int UPFW_run_update(const ImageSource& image, PassObserver* observer = nullptr, StreamJudge* judge = nullptr);

// The bytes a run of this image moves when all goes well: every checked
// entry once for its CRC, every entry it plans to write once written and
// once read back. Read without messages; zero where the image cannot be.
struct UpdateBytes {
    std::uint64_t verify = 0;
    std::uint64_t flash = 0;
};
UpdateBytes update_run_bytes(const ImageSource& image);
// mkdir -p with mode 0775; 0 or -1.
int make_dirs(const char* path);
