#pragma once

#include "update/bootenv/boot_env.h"
#include "update/flash/plan.h"
#include "update/image/image_source.h"
#include "update/image/pass_observer.h"

// A signal that arrived while the boot loader or the environment was being
// written was held to the end of that work; the run stopped at its next
// step, before the boot settings were switched.
inline constexpr int run_interrupted = -41;

// The kernel or the boot loader read back right, but only after the ECC
// corrected bit-flips in pages just written: the boot loader reads them
// without UBI's scrubbing, so they are not trusted to hold. The boot
// settings are not switched.
inline constexpr int weak_pages_refused = -47;

// The variable the switch stores the read-backs' corrected bit-flips in,
// removed when there were none.
inline constexpr const char* bitflips_variable = "upfw_bitflips";

// Installs an upgrade image into the bank that is not running and switches
// the boot settings to it. 0, a negative code, or partition bits with the
// writer's or checker's code. observer (when given) watches every byte the
// run reads from the image and the read-back; a pass it refuses ends the run
// with its result, before the boot settings are switched.
// A stream is read once and judged (when a judge is given) after its last
// byte, before anything is recorded, placed or switched.
// buffer is the run's stream buffer, which every pass of bytes goes through.
int UPFW_run_update(BootEnv& env, const ImageSource& image, StreamBuffer buffer, PassObserver* observer = nullptr,
                    StreamJudge* judge = nullptr);

// The byte totals of the plan a run of this image makes on this unit, read
// without messages; the partitions are not looked up, as they change no
// total. Zero where the header cannot be read.
PlanTotals plan_totals(const BootEnv& env, const ImageSource& image);
