#pragma once

// One connection to an audio server that a bridge plays into: the engine the server's
// real-time callback drives, and what the feeding loop needs to know of the server. A backend
// (JackOutput, PipeWireOutput) makes one with open(); its destructor ends the server's side
// first, so that no callback runs into the engine after it is gone.

#include "BridgeCommand.h"
#include "bridge/BridgeEngine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vellumtone
{

class BridgeOutput
{
public:
    /** The buffer holds half a second, or --latency and a tenth of a second more. */
    BridgeOutput (double outputRate, const BridgeOptions& o)
        : engine (outputRate, maxPeriod, std::max (0.5, o.latencyMs * 1e-3 + 0.1)) {}
    virtual ~BridgeOutput() = default;

    BridgeOutput (const BridgeOutput&) = delete;
    BridgeOutput& operator= (const BridgeOutput&) = delete;

    /** The largest period either server asks for at once (PipeWire allows quanta up to 8192). */
    static constexpr std::uint32_t maxPeriod = 16384;

    virtual BridgeBackend backend() const noexcept = 0;

    /** The server's name as users know it: "JACK", "PipeWire". */
    const char* server() const noexcept { return backend() == BridgeBackend::jack ? "JACK" : "PipeWire"; }

    /** Where the bus goes, in words: "JACK port voicebus-A:out". */
    virtual std::string where() const = 0;

    /** The server went away: this session is over. */
    virtual bool gone() const noexcept = 0;

    /** The output's period (frames) and rate as last seen. */
    virtual std::uint32_t period() const noexcept = 0;
    virtual double rate() const noexcept = 0;

    /** True once after each change of the output's rate. */
    virtual bool takeRateChange() noexcept = 0;

    /** Cycles the output missed so far. */
    virtual std::uint64_t xruns() const noexcept = 0;

    /** The feeding thread runs at a real-time priority below the server's callbacks. */
    virtual bool feedingRealtime() const noexcept = 0;

    /** What leaves the output left the sender this long ago (the fill and the resampler's delay). */
    virtual void reportLatency (double ms) = 0;

    /** Called by the feeding loop every few tens of milliseconds; `say` prints an event line. */
    virtual void tend (const std::function<void (const std::string&)>& say) { (void) say; }

    BridgeEngine engine;

    /** Samples lost so far, as the status line counts them; the feeding loop's, for an output
        that publishes the figures itself (the PipeWire node's properties). */
    std::atomic<std::uint64_t> lostSoFar { 0 };
};

/** What opening a backend came to: a session, or why not, in words. */
struct OpenedOutput
{
    std::unique_ptr<BridgeOutput> output;
    std::string whyNot;
    bool noServer = false;   // nothing answered (as against a server that refused)
};

} // namespace vellumtone
