#pragma once

// The heart of `voicebus bridge`, without JACK: sender samples go in on one thread (push), a
// resampled stream comes out on the real-time thread (process), at the output's rate, with the
// ratio steered so that the buffer in between stays at its target fill. Everything process()
// touches is allocated beforehand; it takes no lock and makes no system call. Set-up that
// allocates (a new sender rate) happens on the control thread and is handed over through an
// atomic pointer.

#include "ClockFit.h"
#include "FillLoop.h"
#include "OutputClock.h"

#include <jack/ringbuffer.h>
#include <zita-resampler/vresampler.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace vellumtone
{

class BridgeEngine
{
public:
    /** maxPeriod: the largest output period process() will be asked for. */
    explicit BridgeEngine (double outputRate, std::uint32_t maxPeriod = 8192);
    ~BridgeEngine();

    BridgeEngine (const BridgeEngine&) = delete;
    BridgeEngine& operator= (const BridgeEngine&) = delete;

    //==============================================================================
    // Control thread.

    /** Prepares resampling from senderRate to the output rate and hands it to process(), which
        starts afresh with it (filling up to the target first). Allocates. A rate outside
        minimumRate..maximumRate (the header is anyone's to write) is refused: false. */
    bool setSenderRate (double senderRate);

    static constexpr double minimumRate = 1000.0, maximumRate = 768000.0;

    /** The fill process() holds the buffer at, in seconds of sender audio. A move of more
        than a millisecond (a new block size or period) starts afresh at the new target: the
        slow loop would take minutes to walk there. */
    void setTargetFill (double seconds) noexcept
    {
        if (std::abs (targetSeconds.exchange (seconds) - seconds) > 0.001)
            requestRelock();
    }

    /** The output's rate changed (JACK's sample rate): same as a new sender rate. */
    void setOutputRate (double rate);

    /** Drop what is buffered and fill up again: after lost samples, an xrun, a new period. */
    void requestRelock() noexcept { relockRequested.store (true); }

    /** The server reported an xrun (JACK's xrun callback): the output's device may have been
        re-anchored by less than a wake-up's lateness shows; its clock starts a new stretch. */
    void outputXrun() noexcept { outputXrunSeen.store (true, std::memory_order_release); }

    /** Frees set-ups that process() has let go of. */
    void collectGarbage();

    //==============================================================================
    // Feeding thread.

    /** Appends sender samples that arrived at time nowUs (microseconds, the clock process()
        is given). Returns how many fitted; the rest are counted as overflow. */
    std::uint32_t push (const float* samples, std::uint32_t n, std::uint64_t nowUs) noexcept;

    /** Samples went missing before the next push (the reader lost them): the sender's clock
        goes on from a new offset. */
    void senderSamplesLost() noexcept { senderSkipped = true; }

    /** The reader's own measure of the sender's clock against the nominal rate, in ppm, on
        the clock nowUs counts (NaN while it has none): used instead of the pushes' timing. */
    void setSenderDrift (double ppm) noexcept { senderDriftPpm.store (ppm, std::memory_order_relaxed); }

    //==============================================================================
    // Real-time thread.

    /** Fills out with n output samples for the period that starts at frame outputFrame of the
        output's own count and woke this thread at nowUs (microseconds, the clock push() is
        given). JACK's frame time also counts periods that were missed: the input those would
        have played is skipped, so the fill stays where it was. */
    void process (float* out, std::uint32_t n, std::uint64_t nowUs, std::uint64_t outputFrame) noexcept;

    //==============================================================================
    // Anyone: what the live line shows.

    struct Status
    {
        double senderRate = 0.0, outputRate = 0.0;
        double ratio = 0.0;        // output samples per input sample, as applied
        double fillMs = 0.0;       // smoothed fill of the buffer
        double driftPpm = 0.0;     // the loop's learned correction: sender clock against output
        bool locked = false;       // running, and the smoothed fill within 1 ms of its target
        bool running = false;      // producing audio (not filling up)
        std::uint64_t underruns = 0, overflows = 0, relocks = 0;
        std::uint64_t skips = 0;   // jumps ahead in the input: after an xrun, after late blocks, or far too full
    };

    Status status() const noexcept;

private:
    struct Setup
    {
        double senderRate = 0.0, outputRate = 0.0;
        VResampler resampler;
    };

    void adoptPendingSetup() noexcept;
    void startFilling() noexcept;
    bool runResampler (float* out, std::uint32_t n) noexcept;
    std::uint32_t takeInput (std::uint32_t wanted) noexcept;
    void skipAhead (double owed) noexcept;   // owe this many input samples to skip (done as they come in); one skip
    void dropInput (std::uint32_t samples) noexcept;

    jack_ringbuffer_t* ring = nullptr;
    const std::uint32_t maxPeriod;
    std::atomic<double> outputRateNow;

    std::atomic<Setup*> pending { nullptr };    // control -> process
    std::atomic<Setup*> retired { nullptr };    // process -> control, to be freed
    std::vector<std::unique_ptr<Setup>> owned;  // control thread's: every set-up it made
    double lastSenderRate = 0.0;                // control thread's

    std::atomic<double> targetSeconds { 0.02 };
    std::atomic<bool> relockRequested { false }, outputXrunSeen { false };

    // The sender's clock as push() measures it: a line through (arrival time, samples pushed)
    // since the sender (re)started, which says both how fast its clock really runs and how
    // many samples "have arrived" at any moment as if they came evenly, not a block at a time.
    // Published to process() as a seqlock.
    struct Line
    {
        double t = 0.0, count = 0.0, rate = 0.0;   // count samples at time t (s); samples per second
        bool measured = false;                     // rate measured, not just the nominal one
        std::uint32_t blocks = 0;                  // blocks since the sender (re)started (a slip is no restart)
        std::uint32_t lastBlock = 0;               // samples in the latest block
        double span = 0.0;                         // seconds the rate was measured over
    };

    void publish (const Line&) noexcept;
    bool readLine (Line&) const noexcept;

    std::atomic<std::uint32_t> lineGeneration { 0 };
    std::atomic<double> lineT { 0.0 }, lineCount { 0.0 }, lineRate { 0.0 };
    std::atomic<bool> lineMeasured { false };
    std::atomic<std::uint32_t> lineBlocks { 0 }, lineLastBlock { 0 };
    std::atomic<double> lineSpan { 0.0 };
    std::atomic<double> senderRateForPush { 0.0 };
    std::atomic<double> senderDriftPpm { std::numeric_limits<double>::quiet_NaN() };
    std::atomic<std::uint64_t> overflows { 0 };
    std::atomic<bool> senderSlipped { false };   // process -> push: dry while blocks came on time

    // push()'s own.
    SegmentedClock senderClock;
    bool senderSkipped = false;
    std::uint32_t blocksThisRun = 0;   // blocks since the sender (re)started
    std::uint64_t pushedTotal = 0;
    double lastPushSeconds = -1.0, fitRate = 0.0;
    double anchorCount = 0.0;   // the sender's stream at lastPushSeconds, from its least delayed pushes
    double carriedRate = 0.0;   // the rate the anchor is carried on at
    double slipWindowStart = 0.0, slipWindowBehind = 0.0;   // the least any push was behind the line lately
    std::uint32_t slipWindowPushes = 0;


    // process()'s own.
    Setup* active = nullptr;
    bool running = false;
    std::uint64_t consumedTotal = 0;
    FillLoop loop;
    std::vector<float> input;                  // taken from the ring, not yet fed
    std::uint32_t inputOffset = 0, inputCount = 0;
    Line seen;               // the last line process() read whole
    OutputClock outputClock;   // the output's clock: (wake-up, output frame)
    std::uint64_t nextOutputFrame = 0;   // where the next period starts if none is missed
    double lastCorrection = 0.0;
    bool bendFreely = true;                    // the ratio may jump: the stream starts here
    double skipArmedSeconds = 0.0, excessSeconds = 0.0;   // see the skip of a line that came back up
    double skipOwed = 0.0, skipOwedSeconds = 0.0;   // input still to skip for time the output missed
    double recentreIn = 0.0;                        // seconds until the fill is checked after an xrun
    double feedForward = 0.0;        // the clocks' measured difference, as applied
    bool feedForwardValid = false;

    // Published by process() for status().
    std::atomic<double> shownSenderRate { 0.0 }, shownRatio { 0.0 }, shownFillMs { 0.0 }, shownDriftPpm { 0.0 };
    std::atomic<bool> shownLocked { false }, shownRunning { false };
    std::atomic<std::uint64_t> underruns { 0 }, relocks { 0 }, skips { 0 };
    std::atomic<bool> lineLowered { false };   // push() took the sender's line down: process() may skip once it rises

    static_assert (std::atomic<double>::is_always_lock_free);
    static_assert (std::atomic<std::uint64_t>::is_always_lock_free);
    static_assert (std::atomic<Setup*>::is_always_lock_free);
    static_assert (std::atomic<bool>::is_always_lock_free);
};

} // namespace vellumtone
