#pragma once

#include "update/bootenv/boot_env.h"
#include "update/image/image_format.h"
#include "update/image/image_source.h"

#include <span>

// Decides whether the image may be analysed or installed on this unit.
// 0 = accepted; otherwise a negative code with the reason in message. May
// store the chipinfo.
int UPFW_check_hardware(BootEnv& env, const ImageSource& image, std::span<char, 256> message);

// 0 when the image supports the unit's AI capability (or the unit has
// none), -1 otherwise. May refresh and store the chipinfo first.
int ai_check_firmware(BootEnv& env, const ImageHeader& header, std::span<char> chipinfo);
// Derives the AI capability code from the installed AI libraries where the
// chipinfo allows it, and stores the chipinfo. chipinfo is a zero-filled
// buffer of at least 33 bytes.
void ai_refresh_chipinfo(BootEnv& env, std::span<char> chipinfo);
