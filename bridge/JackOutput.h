#pragma once

// The bridge as a JACK client: one output port, "out", whose process callback asks the engine
// for each period. Also PipeWire's way in for JACK programs (pw-jack).

#include "BridgeOutput.h"

namespace vellumtone
{

/** Connects to the JACK server as options.clientName (never starting one). */
OpenedOutput openJackOutput (const BridgeOptions& options);

} // namespace vellumtone
