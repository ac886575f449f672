#pragma once

#include "common/firmware_version.h"
#include "update/image/image_format.h"

#include <array>

// The unit's version floor: the oldest kernel and root filesystem it takes.
// Shipped in a release's root filesystem like the trusted keys; it protects
// only together with signed images, as anyone who can place an image can
// also write any version into an unsigned one.
namespace trust {

inline constexpr int version_floor_refused = -36; // below the floor, or the floor cannot be read

// One line, "a.b.c.d" (each 0 to 255, decimal).
inline constexpr const char* version_floor_path = "/etc/upfw/min-version";

struct VersionFloor {
    enum class State { none, set, unusable };
    State state = State::none;
    FirmwareVersion version = 0;   // set
    std::array<char, 96> problem{}; // unusable: why, as "it is empty"
};

// The unit's floor. No file: none, images are taken as without a floor. A
// file that cannot be read, is empty or is not one line a.b.c.d: unusable,
// and every image is refused (a floor that was meant to be there is never
// dropped by a damaged file).
VersionFloor unit_version_floor();

// 0 when the versions of the image's "ker" and "fs" slots are at or above
// the floor, or the unit has none; else version_floor_refused after a line
// on stderr that names the floor (or the file that cannot be used).
int check_version_floor(const ImageHeader& header);

} // namespace trust
