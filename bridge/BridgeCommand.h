#pragma once

// `voicebus bridge BUS`: a voice bus in the audio graph, resampled to the graph's rate and
// clock: a JACK client with one output port, or a PipeWire source that applications list among
// their microphones. Linux only.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace vellumtone
{

enum class BridgeBackend { automatic, jack, pipewire };

struct BridgeOptions
{
    int bus = 0;
    BridgeBackend backend = BridgeBackend::automatic;   // JACK where a JACK server answers, else PipeWire
    std::string clientName;              // "voicebus-A" unless given: the JACK client's or the PipeWire node's name
    std::vector<std::string> connections;
    double latencyMs = 0.0;              // 0: chosen from the sender's block and the graph's period
    bool once = false;                   // exit with status 1 when the server goes away, rather than wait
    bool quiet = false;                  // no status line, only events
    bool json = false;                   // every status and event line one JSON object
    double statusEvery = 60.0;           // seconds between unchanged status lines when stderr is no terminal
};

std::optional<std::string> parseBridge (const std::vector<std::string>& args, BridgeOptions& options);

/** Runs until stopRequested turns true (Ctrl-C, SIGTERM: status 0). A server missing at the
    start is status 1; one that goes away later is waited for (with once: status 1). */
int runBridge (const BridgeOptions& options, const std::atomic<bool>& stopRequested);

} // namespace vellumtone
