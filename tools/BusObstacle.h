#pragma once

// What keeps a sender off a bus, in the few words `voicebus status` shows and voicesend gives
// as its reason.

#include "voicebus.h"

namespace vellumtone
{

/** Why a sender cannot use bus (0..7) now, from what voicebus_probe said of it (its result and
    info): "another user's", "not a regular file", "too short", "full" (/dev/shm has no room
    for what the segment still needs), "foreign" (another version of the format), or another
    probe error's text. nullptr when a look sees nothing in the way. */
const char* busObstacle (int bus, int probeResult, const voicebus_bus_info& info);

} // namespace vellumtone
