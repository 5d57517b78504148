#include "BridgeEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vellumtone
{
namespace
{
    constexpr unsigned resamplerFilterLength = 48;   // zita's hlen: 48 keeps aliasing and images far below -100 dB
    constexpr double lockedWithinSeconds = 0.001;
    constexpr double resyncBeyondSeconds = 0.008;    // that far too full (a burst, an xrun; at least the target): skip ahead at once
    constexpr double gapSeconds = 0.1;               // a sender this late stopped: measure its clock afresh
    constexpr std::uint32_t blocksBeforeStart = 24;
    constexpr double readerWindowSeconds = 30.0;     // the reader library fits the last 30 s
    constexpr double readerTrustedAfterSeconds = 10.0;
    constexpr double recentreAfterXrunSeconds = 0.6;  // the output clock has seen two quarters since
    constexpr double recentreBeyondSeconds = 0.0005;  // too full by more after an xrun: skipped
    constexpr double anchorSlack = 0.001;            // seconds per second the stream's anchor sinks
    constexpr double slipWindowSeconds = 0.5;        // every push this long behind the line: a slip
    constexpr double slipAtLeastSeconds = 0.002;     // and by at least this much
    constexpr double narrowBendPerSecond = 0.2e-6;   // how fast the ratio may bend once the loop is narrow
    constexpr double fillMarginSeconds = 0.001;      // the fill's error within which it bends no faster
    constexpr double skipBeyondSeconds = 0.002;      // too full by more, after the line came down: skipped
    constexpr double skipAfterSeconds = 0.25;        // once it has been for this long (the line has risen)
    constexpr double skipArmedForSeconds = 30.0;     // how long after the line came down that holds
}

BridgeEngine::BridgeEngine (double outputRate, std::uint32_t period)
    : maxPeriod (period), outputRateNow (outputRate), input (std::max<std::uint32_t> (period, 1024))
{
    // Two seconds at 192 kHz: the feeder never has to drop while the buffer is healthy.
    ring = jack_ringbuffer_create (sizeof (float) * 384000);
    jack_ringbuffer_mlock (ring);
}

BridgeEngine::~BridgeEngine()
{
    jack_ringbuffer_free (ring);
}

bool BridgeEngine::setSenderRate (double senderRate)
{
    // The rate comes from a header anyone can write: only what a resampler can be built for
    // (zita's range of ratios) is taken up; anything else leaves the running set-up alone.
    const double outputRate = outputRateNow.load();

    if (! (senderRate >= minimumRate && senderRate <= maximumRate) || ! (outputRate >= minimumRate && outputRate <= maximumRate))
        return false;

    auto setup = std::make_unique<Setup>();
    setup->senderRate = senderRate;
    setup->outputRate = outputRate;

    if (setup->resampler.setup (outputRate / senderRate, 1, resamplerFilterLength) != 0)
        return false;

    lastSenderRate = senderRate;
    senderRateForPush.store (senderRate);

    Setup* const fresh = setup.get();
    owned.push_back (std::move (setup));

    // One that process() never picked up is ours again and can go now.
    if (Setup* unused = pending.exchange (fresh))
        owned.erase (std::remove_if (owned.begin(), owned.end(), [unused] (const auto& s) { return s.get() == unused; }), owned.end());

    return true;
}

void BridgeEngine::setOutputRate (double rate)
{
    outputRateNow.store (rate);

    if (lastSenderRate > 0.0)
        setSenderRate (lastSenderRate);
}

void BridgeEngine::collectGarbage()
{
    if (Setup* done = retired.exchange (nullptr))
        owned.erase (std::remove_if (owned.begin(), owned.end(), [done] (const auto& s) { return s.get() == done; }), owned.end());
}

std::uint32_t BridgeEngine::push (const float* samples, std::uint32_t n, std::uint64_t nowUs) noexcept
{
    const auto space = (std::uint32_t) (jack_ringbuffer_write_space (ring) / sizeof (float));
    const std::uint32_t k = std::min (n, space);

    jack_ringbuffer_write (ring, reinterpret_cast<const char*> (samples), k * sizeof (float));
    overflows.fetch_add (n - k, std::memory_order_relaxed);

    if (k == 0)
        return 0;

    const double now = (double) nowUs * 1e-6, nominal = senderRateForPush.load (std::memory_order_relaxed);
    pushedTotal += k;

    // A sender that paused, or one at another rate, is measured afresh. A pause shows as time
    // passing with little arriving; when this thread itself was held up, the samples of the
    // whole stretch arrive at once, and that is no pause.
    const double elapsed = lastPushSeconds < 0.0 ? 0.0 : now - lastPushSeconds;
    const bool paused = elapsed > gapSeconds && (double) k < 0.5 * elapsed * (nominal > 0.0 ? nominal : 48000.0);

    const bool freshStretch = nominal != fitRate || lastPushSeconds < 0.0 || paused || senderSkipped;

    // Where the sender's stream stands now, as if its samples came evenly: carried on from the
    // last push at its rate, but never below what has arrived. Its highest reading comes from
    // the least delayed push, so a busy spell that makes every notice late doesn't read as a
    // draining buffer. It sinks by a millisecond a second, so a rate still off by as much as
    // 1000 ppm can't carry it away from the blocks.
    double carried = anchorCount + ((carriedRate > 0.0 ? carriedRate : nominal) - anchorSlack * nominal) * elapsed;

    // A sender whose host dropped a block goes on a block behind that line for good, while a
    // late notice is behind only until the next timely one. So when every push of half a
    // second (four at least) came more than half a block and 2 ms behind it, the sender
    // slipped: the line comes down by the least it was behind, and its fit starts a new
    // stretch. Sooner when the output ran dry meanwhile (see process()). Otherwise every refill
    // would trust the old line, skip the block that isn't there, and run dry again, for as
    // long as the line takes to sink.
    bool slipped = false;

    // The output ran dry while this push's predecessors came on time: taken at once.
    if (senderSlipped.exchange (false, std::memory_order_acquire) && ! freshStretch && carried > (double) pushedTotal)
    {
        carried = (double) pushedTotal;
        slipped = true;
    }

    if (! freshStretch && ! slipped)
    {
        slipWindowBehind = std::min (slipWindowBehind, carried - (double) pushedTotal);

        if (++slipWindowPushes >= 4 && now - slipWindowStart >= slipWindowSeconds
            && slipWindowBehind > std::max (0.5 * k, slipAtLeastSeconds * nominal))
        {
            carried -= slipWindowBehind;
            slipped = true;
        }
    }

    if (freshStretch || slipped || (slipWindowPushes >= 4 && now - slipWindowStart >= slipWindowSeconds))
    {
        slipWindowStart = now;   // a new window
        slipWindowPushes = 0;
        slipWindowBehind = std::numeric_limits<double>::infinity();
    }

    if (slipped)
        lineLowered.store (true, std::memory_order_release);

    if (nominal != fitRate)
        senderClock.reset();   // another rate is another clock, for all we know
    else if (freshStretch || slipped)
        senderClock.startSegment();

    if (freshStretch)
        blocksThisRun = 0;
    ++blocksThisRun;

    fitRate = nominal;
    senderSkipped = false;
    senderClock.add (now, (double) pushedTotal);

    // The sender's rate: the reader's estimate once it has had ten seconds (a line through the
    // earliest arrival of every two seconds, so a feeding thread that wakes late is not taken
    // for a slow clock; its first few points say less than every push does), else the line
    // through the pushes, else the header's.
    const double readerPpm = senderDriftPpm.load (std::memory_order_relaxed);
    const double fitted = senderClock.rate();
    const bool fromReader = std::isfinite (readerPpm) && std::abs (readerPpm) < 1e5 && senderClock.seconds() >= readerTrustedAfterSeconds;
    const double rate = fromReader ? nominal * (1.0 + readerPpm * 1e-6) : (fitted > 0.0 ? fitted : nominal);

    anchorCount = freshStretch ? (double) pushedTotal : std::max (carried, (double) pushedTotal);
    carriedRate = rate;
    lastPushSeconds = now;

    const double span = fromReader ? std::min (senderClock.seconds(), readerWindowSeconds) : senderClock.seconds();
    const Line line { now, anchorCount, rate, fromReader || fitted > 0.0, blocksThisRun, k, span };
    publish (line);
    return k;
}

void BridgeEngine::publish (const Line& line) noexcept
{
    const auto generation = lineGeneration.load (std::memory_order_relaxed);
    lineGeneration.store (generation + 1, std::memory_order_relaxed);   // odd: being written
    std::atomic_thread_fence (std::memory_order_release);
    lineT.store (line.t, std::memory_order_relaxed);
    lineCount.store (line.count, std::memory_order_relaxed);
    lineRate.store (line.rate, std::memory_order_relaxed);
    lineMeasured.store (line.measured, std::memory_order_relaxed);
    lineBlocks.store (line.blocks, std::memory_order_relaxed);
    lineLastBlock.store (line.lastBlock, std::memory_order_relaxed);
    lineSpan.store (line.span, std::memory_order_relaxed);
    lineGeneration.store (generation + 2, std::memory_order_release);
}

bool BridgeEngine::readLine (Line& line) const noexcept
{
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = lineGeneration.load (std::memory_order_acquire);
        const Line read { lineT.load (std::memory_order_relaxed), lineCount.load (std::memory_order_relaxed),
                          lineRate.load (std::memory_order_relaxed), lineMeasured.load (std::memory_order_relaxed),
                          lineBlocks.load (std::memory_order_relaxed), lineLastBlock.load (std::memory_order_relaxed),
                          lineSpan.load (std::memory_order_relaxed) };
        std::atomic_thread_fence (std::memory_order_acquire);

        if ((before & 1u) == 0 && lineGeneration.load (std::memory_order_relaxed) == before)
        {
            line = read;
            return true;
        }
    }

    return false;   // being written right now: the previous one will do
}

void BridgeEngine::adoptPendingSetup() noexcept
{
    Setup* fresh = pending.exchange (nullptr, std::memory_order_acq_rel);

    if (fresh == nullptr)
        return;

    if (active == nullptr || active->outputRate != fresh->outputRate)
        outputClock.reset();

    if (active == nullptr || active->senderRate != fresh->senderRate || active->outputRate != fresh->outputRate)
    {
        feedForward = 0.0;   // another clock: measured afresh
        feedForwardValid = false;
    }

    // Handed back last: from this moment the control thread may free it, so nothing here
    // touches it again.
    if (active != nullptr)
    {
        Setup* expected = nullptr;
        retired.compare_exchange_strong (expected, active);   // if the slot is taken, it waits in `owned`
    }

    active = fresh;
    shownSenderRate.store (fresh->senderRate, std::memory_order_relaxed);
    requestRelock();   // what is buffered was meant for the old rate
}

void BridgeEngine::startFilling() noexcept
{
    running = false;
    skipOwed = 0.0;   // filling up to the target settles it
    relocks.fetch_add (1, std::memory_order_relaxed);
}

void BridgeEngine::skipAhead (double owed) noexcept
{
    skipOwed = owed;   // process() skips it as the samples come in, for half a second at most
    skipOwedSeconds = 0.5;
    skips.fetch_add (1, std::memory_order_relaxed);
}

void BridgeEngine::dropInput (std::uint32_t drop) noexcept
{
    const std::uint32_t fromHeld = std::min (drop, inputCount);
    inputOffset += fromHeld;
    inputCount -= fromHeld;

    const auto inRing = (std::uint32_t) (jack_ringbuffer_read_space (ring) / sizeof (float));
    const std::uint32_t fromRing = std::min (drop - fromHeld, inRing);
    jack_ringbuffer_read_advance (ring, fromRing * sizeof (float));
    consumedTotal += fromRing;
}

std::uint32_t BridgeEngine::takeInput (std::uint32_t wanted) noexcept
{
    const auto available = (std::uint32_t) (jack_ringbuffer_read_space (ring) / sizeof (float));
    const std::uint32_t k = std::min ({ wanted, available, (std::uint32_t) input.size() });
    jack_ringbuffer_read (ring, reinterpret_cast<char*> (input.data()), k * sizeof (float));
    consumedTotal += k;
    inputOffset = 0;
    inputCount = k;
    return k;
}

bool BridgeEngine::runResampler (float* out, std::uint32_t n) noexcept
{
    auto& rs = active->resampler;
    rs.out_data = out;
    rs.out_count = n;

    while (rs.out_count > 0)
    {
        if (inputCount == 0 && takeInput (256) == 0)
        {
            std::memset (rs.out_data, 0, rs.out_count * sizeof (float));   // silence, never old audio
            return false;
        }

        rs.inp_data = input.data() + inputOffset;
        rs.inp_count = inputCount;
        rs.process();

        const std::uint32_t used = inputCount - rs.inp_count;
        inputOffset += used;
        inputCount = rs.inp_count;
    }

    return true;
}

void BridgeEngine::process (float* out, std::uint32_t n, std::uint64_t nowUs, std::uint64_t outputFrame) noexcept
{
    adoptPendingSetup();

    if (active == nullptr || n > maxPeriod)
    {
        std::memset (out, 0, n * sizeof (float));
        return;
    }

    // The output's clock (see OutputClock): every period counts, whether it carries audio or
    // silence. Periods the output missed keep to its line, since time and frames both went on;
    // a device its server re-anchored after a stall starts a new stretch, and the time it lost
    // is returned. "Now", for the fill, is when this period should have started on that line,
    // not when this thread happened to wake: a late wake-up is no fuller buffer.
    const double wokeAt = (double) nowUs * 1e-6;

    if (outputXrunSeen.exchange (false, std::memory_order_acq_rel))
    {
        outputClock.xrunReported();
        recentreIn = recentreAfterXrunSeconds;
    }

    const double anchoredLoss = outputClock.add (wokeAt, (double) outputFrame, active->outputRate);
    const double periodStart = outputClock.timeOf ((double) outputFrame);

    // Output time that passed without playing anything of ours: missed periods, and time a
    // re-anchored device lost.
    const double missedFrames = running && outputFrame > nextOutputFrame ? (double) (outputFrame - nextOutputFrame) : 0.0;
    const double missedSeconds = missedFrames / active->outputRate + (running ? anchoredLoss : 0.0);
    nextOutputFrame = outputFrame + n;

    const double senderRate = active->senderRate;
    const double target = targetSeconds.load (std::memory_order_relaxed) * senderRate;
    auto buffered = [this] { return (double) (jack_ringbuffer_read_space (ring) / sizeof (float)) + inputCount; };
    // A period's worth of the sender's samples (a period of n frames takes fewer of them from
    // a slower sender: an 8 kHz stream gives 43 for 256 frames at 48 kHz).
    const double periodInput = (double) n * senderRate / active->outputRate;

    if (relockRequested.exchange (false, std::memory_order_acq_rel))
        startFilling();

    // The fill as if samples arrived evenly at the sender's own clock rather than a block at a
    // time: where the line through the sender's arrivals stands now, minus what was taken.
    // Past the latest block it runs on for one and a half blocks at most: a block that is late
    // is waited for, a sender that stopped stops adding.
    auto smoothFill = [&]
    {
        readLine (seen);
        const double reach = seen.rate > 0.0 ? 1.5 * seen.lastBlock / seen.rate : 0.0;
        const double sinceSeconds = std::clamp (periodStart - seen.t, -0.05, reach);
        return seen.count + sinceSeconds * seen.rate - (double) consumedTotal + inputCount;
    };

    if (! running)
    {
        // Wait for the target fill, and for enough blocks of this run that the line through them
        // says where the sender's stream stands to a fraction of a millisecond.
        if (buffered() < target || smoothFill() < target || seen.blocks < blocksBeforeStart)
        {
            std::memset (out, 0, n * sizeof (float));
            shownRunning.store (false, std::memory_order_relaxed);
            shownLocked.store (false, std::memory_order_relaxed);
            return;
        }

        // Start exactly on target: what lies beyond it is skipped, so the loop starts from no
        // error at all (the narrow loop would take tens of seconds to work off even one ms).
        // Just before a block is due the buffer itself holds less than the smoothed fill says,
        // as it does in the steady state; a period's worth is always left to play.
        dropInput ((std::uint32_t) std::clamp (smoothFill() - target, 0.0, std::max (0.0, buffered() - periodInput)));
        // The resampler starts clean, primed with silence over its whole filter, the half it
        // looks ahead included: primed only up to the middle, its first period would take half
        // a filter of input more than its share (a millisecond at 48 kHz, six at 8 kHz) and
        // start the fill that far short of its target. The loop keeps what it learned about
        // the clocks.

        auto& rs = active->resampler;
        rs.reset();
        rs.inp_count = (unsigned int) (rs.inpsize() - 1);
        rs.inp_data = nullptr;
        rs.out_count = 1 << 20;
        rs.out_data = nullptr;
        rs.process();
        // Once both clocks are measured, a restart (a sender that paused, a relock) needs no
        // wide loop to learn their difference: it starts narrow, so the tone starts clean.
        loop.reset (loop.learnedCorrection(), seen.measured && outputClock.rate() > 0.0);
        running = true;
        bendFreely = true;
    }

    // What the missed periods would have played is gone from the output: skip it in the input
    // too, so the stream carries on from where the sender is now, on target. (A backend that
    // was only late and catches up misses no frames: nothing is skipped, nothing is heard.)
    // When the whole machine stalled, the sender's blocks of that time have not even arrived
    // yet, and the thread that feeds them may wake after this one: what is owed is skipped as
    // they come in, never below half the target (or a period), and forgotten after half a
    // second.
    if (missedSeconds > 0.0)
        skipAhead (skipOwed + missedSeconds * senderRate * (1.0 + lastCorrection));

    // Whatever an xrun did that the frames and wake-ups did not show (a server may count frames
    // it never played, or re-anchor by less than a wake-up's lateness), it shows in the fill once
    // the output has caught up and the sender's blocks of that time are in: what is too much
    // then is skipped, so the stream goes on at its target, not a slow walk back to it that
    // would pull the pitch for a minute.
    if (recentreIn > 0.0)
    {
        recentreIn -= (double) n / active->outputRate;

        if (recentreIn <= 0.0 && running && smoothFill() - target > recentreBeyondSeconds * senderRate)
            skipAhead (std::max (skipOwed, smoothFill() - target));
    }

    if (skipOwed > 0.0)
    {
        const double skip = std::clamp (std::min ({ skipOwed, smoothFill() - target, buffered() - std::max (periodInput, 0.5 * target) }), 0.0, skipOwed);
        dropInput ((std::uint32_t) skip);
        skipOwed -= skip;
        skipOwedSeconds -= (double) n / active->outputRate;

        if (skipOwedSeconds <= 0.0)
            skipOwed = 0.0;
    }

    const double error = (smoothFill() - target) / senderRate;
    const double dt = (double) n / active->outputRate;

    if (lineLowered.exchange (false, std::memory_order_acq_rel))
        skipArmedSeconds = skipArmedForSeconds;
    skipArmedSeconds = std::max (0.0, skipArmedSeconds - dt);

    if (error > std::max (resyncBeyondSeconds, target / senderRate))
    {
        requestRelock();   // far too much: skip ahead to the target next period
        skips.fetch_add (1, std::memory_order_relaxed);
    }
    else if (skipArmedSeconds > 0.0 && error > skipBeyondSeconds && skipOwed <= 0.0 && loop.isNarrow())
    {
        // Too full by milliseconds, some time after the sender's line was taken down as if it
        // had slipped: it was only late. Its blocks came late for a while, the output ran dry,
        // the refill started on the late blocks' line; now they come on time again, the line is
        // back up, and the buffer holds what the lateness held back. Drained through the ratio,
        // that would take minutes, or chirp (-65 dB for 5 ms); one jump ahead costs one click
        // beside the underrun's. Taken once the line has stopped rising (its earliest arrivals
        // come back over a few blocks), so it is one jump, not a few.
        excessSeconds += dt;

        if (excessSeconds >= skipAfterSeconds)
        {
            skipAhead (smoothFill() - target);
            excessSeconds = 0.0;
        }
    }
    else
    {
        excessSeconds = 0.0;
    }

    // What the two clocks say the correction must be, fed forward; the loop on the fill only
    // mends what that leaves. The fits refine with every block and period, and a ratio that
    // followed them step by step would wander by ppm within a second, which a clean tone
    // can't afford (its phase must hold to 1e-4 rad over half a second). So the measurement
    // is followed through a low-pass whose time constant grows with the seconds it covers:
    // fast while it is rough and far off, glacial once it is good to a ppm.
    const double outputMeasured = outputClock.rate();
    const bool clocksMeasured = seen.measured && outputMeasured > 0.0;
    const double clockCorrection = clocksMeasured ? (seen.rate / senderRate) / (outputMeasured / active->outputRate) - 1.0 : 0.0;

    if (clocksMeasured)
    {
        if (! feedForwardValid)
        {
            feedForward = clockCorrection;   // the first measurement: what the loop learned meanwhile described the same clocks
            loop.shiftLearned (-loop.learnedCorrection());
            feedForwardValid = true;
            bendFreely = true;               // early, and far better than the loop's guess so far
        }

        const double timeConstant = std::max (0.5, 0.5 * std::min (seen.span, outputClock.seconds()));
        feedForward += std::min (dt / timeConstant, 1.0) * (clockCorrection - feedForward);
    }

    // A ratio that bends is a chirp: over half a second, 0.2 ppm/s leaves the phase of a 1 kHz
    // tone 1e-5 rad (-98 dB) off any steady tone; 0.6 ppm/s is heard at -88 dB. Once the loop is
    // narrow, whatever the clock fits and the loop ask for, the ratio follows only that fast
    // (a fit refined by a few ppm, a fill an xrun left off target: both are mended over tens of
    // seconds, well within the fill's margin). Short of that margin it may bend faster, with the
    // square of the shortfall: a chirp is better than an underrun. Too full is no danger, and
    // more than the margin is skipped above, so it never hurries. While it catches the clocks,
    // and at a fresh start (the stream starts over there anyway), it moves as it must.
    const double wanted = std::clamp (feedForward + loop.update (error, dt), -FillLoop::limit, FillLoop::limit);
    const double beyondMargin = std::max (1.0, -loop.smoothedError() / fillMarginSeconds);
    const double maxBend = narrowBendPerSecond * beyondMargin * beyondMargin * dt;
    const double correction = bendFreely || ! loop.isNarrow() ? wanted : std::clamp (wanted, lastCorrection - maxBend, lastCorrection + maxBend);
    bendFreely = false;
    active->resampler.set_rratio (1.0 / (1.0 + correction));
    lastCorrection = correction;

    if (! runResampler (out, n))
    {
        underruns.fetch_add (1, std::memory_order_relaxed);

        // Dry although the sender's blocks are arriving on time: the line through them is
        // ahead of the stream, which slipped. (A feeding thread that stalled is a different
        // matter: its blocks are late, and the line is right.)
        if (seen.rate > 0.0 && periodStart - seen.t < (double) seen.lastBlock / seen.rate + slipAtLeastSeconds)
            senderSlipped.store (true, std::memory_order_release);

        startFilling();
    }

    shownRatio.store (active->outputRate / senderRate / (1.0 + correction), std::memory_order_relaxed);
    shownFillMs.store ((targetSeconds.load (std::memory_order_relaxed) + loop.smoothedError()) * 1000.0, std::memory_order_relaxed);
    shownDriftPpm.store ((clocksMeasured ? clockCorrection : loop.learnedCorrection()) * 1e6, std::memory_order_relaxed);
    shownLocked.store (running && std::abs (loop.smoothedError()) < lockedWithinSeconds, std::memory_order_relaxed);
    shownRunning.store (running, std::memory_order_relaxed);
}

BridgeEngine::Status BridgeEngine::status() const noexcept
{
    Status s;
    s.senderRate = shownSenderRate.load (std::memory_order_relaxed);
    s.outputRate = outputRateNow.load();
    s.ratio = shownRatio.load (std::memory_order_relaxed);
    s.fillMs = shownFillMs.load (std::memory_order_relaxed);
    s.driftPpm = shownDriftPpm.load (std::memory_order_relaxed);
    s.locked = shownLocked.load (std::memory_order_relaxed);
    s.running = shownRunning.load (std::memory_order_relaxed);
    s.underruns = underruns.load (std::memory_order_relaxed);
    s.overflows = overflows.load (std::memory_order_relaxed);
    s.relocks = relocks.load (std::memory_order_relaxed);
    s.skips = skips.load (std::memory_order_relaxed);
    return s;
}

} // namespace vellumtone
