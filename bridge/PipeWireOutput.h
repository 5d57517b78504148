#pragma once

// The bridge as a native PipeWire source: a node of media.class Audio/Source, mono, at the
// graph's rate, that every application lists among its microphones (through pipewire-pulse).
// The graph's driver asks it for each quantum on PipeWire's real-time data thread.

#include "BridgeOutput.h"

namespace vellumtone
{

/** Connects to the PipeWire server and makes the source "voicebus-BUS" (options.clientName). */
OpenedOutput openPipeWireOutput (const BridgeOptions& options);

} // namespace vellumtone
