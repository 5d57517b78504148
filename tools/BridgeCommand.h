#pragma once

// `voicebus bridge BUS`: a JACK client whose one output port carries a voice bus, resampled to
// JACK's rate and clock. Linux only (JACK, or PipeWire through pw-jack).

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace vellumtone
{

struct BridgeOptions
{
    int bus = 0;
    std::string clientName;              // "voicebus-A" unless given
    std::vector<std::string> connections;
    double latencyMs = 0.0;              // 0: chosen from the sender's block and JACK's period
    bool once = false;                   // exit with status 1 when the server goes away, rather than wait
    bool quiet = false;                  // no status line, only events
    double statusEvery = 60.0;           // seconds between unchanged status lines when stderr is no terminal
};

std::optional<std::string> parseBridge (const std::vector<std::string>& args, BridgeOptions& options);

/** Runs until stopRequested turns true (Ctrl-C, SIGTERM: status 0). A server missing at the
    start is status 1; one that goes away later is waited for (with once: status 1). */
int runBridge (const BridgeOptions& options, const std::atomic<bool>& stopRequested);

} // namespace vellumtone
