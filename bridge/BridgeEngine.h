#pragma once

// The heart of `voicebus bridge`, without any server: sender samples go in on one thread
// (push), a resampled stream comes out on the real-time thread (process), at the output's rate,
// with the ratio steered so that the buffer in between stays at its target fill.
//
// Measuring: both clocks are lines through their earliest arrivals (ArrivalClock), the sender's
// from its blocks landing, the output's from its periods waking us, each pooled across the
// stretches an interruption leaves. The fill is where the sender's line stands when a period
// starts on the output's line, less what has been taken.
//
// Steering: one loop (RateLoop), driven by the two fits until they are good enough for it to go
// on alone at its narrowest. Anything the loop should not have to walk off (periods the output
// missed, a sender that slipped, a larger target) is a jump of the stream, and every jump is
// spliced (InputQueue): a crossfaded skip, or a silence faded out and in. The resampler is
// never reset while audio flows.
//
// Everything process() touches is allocated beforehand; it takes no lock and makes no system
// call. Set-up that allocates (a new sender rate) happens on the control thread and is handed
// over through an atomic pointer.

#include "ArrivalClock.h"
#include "InputQueue.h"
#include "Published.h"
#include "RateLoop.h"

#include <zita-resampler/vresampler.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vellumtone
{

class BridgeEngine
{
public:
    /** maxPeriod: the largest output period process() will be asked for. maxTargetSeconds: the
        largest fill setTargetFill() will be asked for; the buffer holds that at the highest
        sender rate, with room to spare. */
    explicit BridgeEngine (double outputRate, std::uint32_t maxPeriod = 8192, double maxTargetSeconds = 0.5);
    ~BridgeEngine();

    BridgeEngine (const BridgeEngine&) = delete;
    BridgeEngine& operator= (const BridgeEngine&) = delete;

    static constexpr double minimumRate = 1000.0, maximumRate = 768000.0;

    /** The fill's band: within it the loop steers. A step of either clock or of the target is
        jumped at once, down to a twentieth of a millisecond (the loop would answer even that
        with a bend a clean tone can hear); a fill beyond the band for a quarter second is
        jumped whatever the cause. */
    static constexpr double bandSeconds = 0.002, minimumJumpSeconds = 0.00005;

    //==============================================================================
    // Control thread.

    /** Prepares resampling from senderRate to the output rate and hands it to process(), which
        starts afresh with it (filling up to the target first). Allocates. A rate outside
        minimumRate..maximumRate (the header is anyone's to write) is refused: false. */
    bool setSenderRate (double senderRate);

    /** The output's rate changed: same as a new sender rate. */
    void setOutputRate (double rate);

    /** The fill process() holds the buffer at, in seconds of sender audio (at most
        maxTargetSeconds). A larger one is reached by a spliced silence, a smaller one by a
        spliced skip. */
    void setTargetFill (double seconds) noexcept;

    /** Frees set-ups that process() has let go of. */
    void collectGarbage();

    //==============================================================================
    // Feeding thread.

    /** Appends sender samples, the last of which arrived at time arrivalUs (microseconds, the
        clock process() is given). They are outside input: each is made fit to feed on the
        way in (FullScale.h). Returns how many fitted; the rest are counted as overflow. */
    std::uint32_t push (const float* samples, std::uint32_t n, std::uint64_t arrivalUs) noexcept;

    /** Samples went missing before the next push (the reader lost them): the sender's stream
        goes on from a new offset. */
    void senderSamplesLost() noexcept { senderSkipped = true; }

    //==============================================================================
    // Anyone.

    /** The server reported an xrun: the output's clock may have been re-anchored. */
    void outputXrun() noexcept { outputXrunSeen.store (true, std::memory_order_release); }

    /** The server runs faster than real time (an export): silence, no clock measured. When it
        ends, the output's clock starts a new stretch and the buffer fills up afresh. */
    void setFreewheeling (bool on) noexcept { freewheeling.store (on, std::memory_order_release); }

    //==============================================================================
    // Real-time thread.

    /** Fills out with n output samples for the period that starts at frame outputFrame of the
        output's own count and woke this thread at nowUs (microseconds, the clock push() is
        given): every one of them, whatever there is to play, and each within [-1, 1]. A server's frame count also counts periods that were missed: the input those
        would have played is skipped, so the fill stays where it was. */
    void process (float* out, std::uint32_t n, std::uint64_t nowUs, std::uint64_t outputFrame) noexcept;

    //==============================================================================
    // Anyone: what the live line shows.

    struct Status
    {
        double senderRate = 0.0, outputRate = 0.0;
        double ratio = 0.0;        // output samples per input sample, as applied
        double fillMs = 0.0;       // the fill as measured at the latest period's start, unfiltered
        double targetMs = 0.0;
        double driftPpm = 0.0;     // the ratio's correction as applied: the sender's clock against the output's
        double latencyMs = 0.0;    // from a block's arrival to its last sample's output: target plus the resampler's delay
        bool locked = false;       // running, the loop locked, and the fill within a millisecond of its target
        bool running = false;      // producing audio (not filling up)
        std::uint64_t underruns = 0, overflows = 0;
        std::uint64_t refills = 0;   // starts from silence: the first, after running dry, after a new set-up
        std::uint64_t skips = 0;     // spliced jumps ahead in the stream
        std::uint64_t inserts = 0;   // spliced silences
    };

    Status status() const noexcept;

private:
    struct Setup
    {
        double senderRate = 0.0, outputRate = 0.0;
        double delay = 0.0;   // the resampler's, on average, in sender samples (see setSenderRate)
        VResampler resampler;
    };

    // The sender's line as push() publishes it to process().
    struct SenderLine
    {
        double lineT = 0.0, lineCount = 0.0, rate = 0.0;   // the line: lineCount at lineT, rate per second
        double uncertainty = 0.0;                          // of rate, relative (infinite: not measured)
        double quickRate = 0.0, quickUncertainty = 0.0;    // the same from the quick fits (see RateLoop)
        double pushed = 0.0;                               // the stream's length at the latest arrival (lineT)
        std::uint32_t lastBlock = 0;                       // samples in the latest block
        std::uint32_t stretch = 0;                         // changes whenever the line jumped
        bool started = false;
    };

    void adoptPendingSetup() noexcept;
    void startFilling() noexcept;
    bool blockOnTime() const noexcept;   // the latest block landed within a millisecond of the sender's line
    bool tryToStart (double& fill, double& lineFill, double target, double periodInput) noexcept;
    void steer (double fill, double lineFill, double target, double periodInput, double dt, bool stepped) noexcept;
    bool runResampler (float* out, std::uint32_t n) noexcept;
    void fadeTail (float* out, std::uint32_t n) noexcept;
    void publishStatus (double target, double fill) noexcept;

    InputQueue queue;
    const std::uint32_t maxPeriod;
    const double maxTarget;
    std::atomic<double> outputRateNow;

    std::atomic<Setup*> pending { nullptr };    // control -> process
    std::atomic<Setup*> retired { nullptr };    // process -> control, to be freed
    std::vector<std::unique_ptr<Setup>> owned;  // control thread's: every set-up it made
    double lastSenderRate = 0.0;                // control thread's

    std::atomic<double> targetSeconds { 0.02 };
    std::atomic<bool> outputXrunSeen { false }, freewheeling { false };
    std::atomic<double> senderRateForPush { 0.0 };
    std::atomic<std::uint64_t> overflows { 0 };
    Published<SenderLine> senderLine;

    // push()'s own.
    ArrivalClock senderClock { senderStepSeconds, 0.0, ArrivalClock::Wait::always };
    ArrivalClock quickSenderClock { senderStepSeconds, 0.0, ArrivalClock::Wait::onceMeasured };
    double clockRate = 0.0;   // the nominal rate senderClock measures against
    bool senderSkipped = false;
    std::uint64_t pushedTotal = 0;

    // process()'s own.
    Setup* active = nullptr;
    bool running = false, wasFreewheeling = false;
    bool fadedForSetup = false;          // the last period faded out for a set-up that waits
    RateLoop loop;
    ArrivalClock outputClock { 0.00015, 0.001 };   // a period a millisecond early has taken its audio already
    SenderLine seen;
    std::uint64_t nextOutputFrame = 0;   // where the next period starts if none is missed
    std::uint64_t renumbered = 0;        // frames the output's count moved by with no time going by (a signed step, wrapping)
    double lastWokeAt = 0.0;             // when the last period woke us (s)
    std::uint32_t lastPeriod = 0;
    double beyondFor = 0.0;              // seconds the fill has been beyond its band
    double lastLineError = 0.0;          // the fill's error on the sender's line in the last period (s)
    double lastTarget = 0.0;             // the target then (samples)
    double stepOwed = 0.0;               // a step seen and not yet jumped (s)
    std::uint32_t tailFade = 0, tailDone = 0, tailLeft = 0;   // the stream's last samples leaving the filter after it ran dry (see runResampler)
    std::uint32_t senderStretch = 0, outputStretch = 0;   // the clocks' stretches last seen

    // Published by process() for status().
    std::atomic<double> shownSenderRate { 0.0 }, shownRatio { 0.0 }, shownFillMs { 0.0 }, shownTargetMs { 0.0 };
    std::atomic<double> shownDriftPpm { 0.0 }, shownLatencyMs { 0.0 };
    std::atomic<bool> shownLocked { false }, shownRunning { false };
    std::atomic<std::uint64_t> underruns { 0 }, refills { 0 }, skips { 0 }, inserts { 0 };

    // Earliest arrivals of a sender's blocks vary more from quarter to quarter than a server's
    // wake-ups (its host's own timing is in them): a move under a millisecond is not a slip.
    static constexpr double senderStepSeconds = 0.001;

    static_assert (std::atomic<double>::is_always_lock_free);
    static_assert (std::atomic<std::uint64_t>::is_always_lock_free);
    static_assert (std::atomic<Setup*>::is_always_lock_free);
    static_assert (std::atomic<bool>::is_always_lock_free);
};

} // namespace vellumtone
