#include "BridgeEngine.h"

#include "FullScale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vellumtone
{
namespace
{
    constexpr unsigned resamplerFilterLength = 48;   // zita's hlen: 48 keeps aliasing and images far below -100 dB
    constexpr double jumpAfterSeconds = 0.25;   // beyond the band this long: jumped, whatever the cause
    constexpr double fadeSeconds = 0.002;   // every splice fades over this long
    constexpr double reachBlocks = 1.5;     // the sender's line runs on past its latest block by this much at most
    constexpr double headroomSeconds = 0.25;   // the buffer's room beyond the largest target, at the highest rate
    constexpr double onTimeSeconds = 0.001;    // a block that lands this close to the sender's line is on time
}

BridgeEngine::BridgeEngine (double outputRate, std::uint32_t period, double maxTargetSeconds)
    : queue ((std::size_t) ((maxTargetSeconds + headroomSeconds) * maximumRate)),
      maxPeriod (period),
      maxTarget (maxTargetSeconds),
      outputRateNow (outputRate)
{
}

BridgeEngine::~BridgeEngine() = default;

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

    // The resampler's delay, from the next sample it will read to the centre of its filter at
    // the next output (zita's inpdist()): half its window (zita stretches the filter by the
    // ratio when it downsamples), less where its phase stands, which moves on by a ratio of
    // input samples per output and so stands anywhere in a span of that, plus one, on average.
    setup->delay = setup->resampler.inpsize() / 2 + 0.5 - senderRate / outputRate;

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

void BridgeEngine::setTargetFill (double seconds) noexcept
{
    targetSeconds.store (std::clamp (seconds, 0.0, maxTarget), std::memory_order_relaxed);
}

void BridgeEngine::collectGarbage()
{
    if (Setup* done = retired.exchange (nullptr))
        owned.erase (std::remove_if (owned.begin(), owned.end(), [done] (const auto& s) { return s.get() == done; }), owned.end());
}

std::uint32_t BridgeEngine::push (const float* samples, std::uint32_t n, std::uint64_t arrivalUs) noexcept
{
    const std::uint32_t k = queue.write (samples, n);
    overflows.fetch_add (n - k, std::memory_order_relaxed);

    if (k == 0)
        return 0;

    const double nominal = senderRateForPush.load (std::memory_order_relaxed);

    if (nominal != clockRate)
    {
        senderClock.reset();   // another rate is another clock, for all we know
        quickSenderClock.reset();
        clockRate = nominal;
    }

    if (senderSkipped)
    {
        senderClock.discontinuity();
        quickSenderClock.discontinuity();
        senderSkipped = false;
    }

    pushedTotal += k;
    const double t = (double) arrivalUs * 1e-6;
    senderClock.add (t, (double) pushedTotal, nominal);
    quickSenderClock.add (t, (double) pushedTotal, nominal);

    SenderLine line;
    line.lineT = t;
    line.lineCount = senderClock.countAt (t);
    line.rate = senderClock.rate() > 0.0 ? senderClock.rate() : nominal;
    line.uncertainty = senderClock.uncertainty();
    line.quickRate = quickSenderClock.rate();
    line.quickUncertainty = quickSenderClock.uncertainty();
    line.pushed = (double) pushedTotal;
    line.lastBlock = k;
    line.stretch = senderClock.stretchesEnded();
    line.started = true;
    senderLine.write (line);
    return k;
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
        loop = RateLoop();   // another pair of clocks: measured afresh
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
    queue.setFadeLength ((std::uint32_t) (fresh->senderRate * fadeSeconds));
    queue.dropAll();   // what is buffered was meant for the old set-up
    startFilling();
}

void BridgeEngine::startFilling() noexcept
{
    running = false;
    queue.fadeInNext();
    refills.fetch_add (1, std::memory_order_relaxed);
}

bool BridgeEngine::tryToStart (double& fill, double& lineFill, double target, double periodInput) noexcept
{
    // Starts on a block that landed on time (after a pause or a slip the sender's line stands
    // elsewhere until its next stretch is measured; while blocks are late the buffer holds
    // less than the line says), with both the line and the buffer at the target. What lies
    // beyond it is dropped, so the stream starts on target; a period's worth is always left.
    if (! seen.started || ! blockOnTime() || fill < target || queue.buffered() < target)
        return false;

    const auto excess = (std::uint32_t) std::clamp (fill - target, 0.0, std::max (0.0, queue.buffered() - periodInput));
    queue.drop (excess);
    queue.fadeInNext();
    fill -= excess;
    lineFill -= excess;
    loop.filledToTarget();   // the integrator, which describes the clocks, is kept
    running = true;
    beyondFor = 0.0;
    stepOwed = 0.0;
    lastLineError = (lineFill - target) / active->senderRate;
    lastTarget = target;
    senderStretch = seen.stretch;
    outputStretch = outputClock.stretchesEnded();
    return true;
}

bool BridgeEngine::blockOnTime() const noexcept
{
    const double late = seen.lineCount - seen.pushed;
    return late >= -onTimeSeconds * seen.rate && late <= onTimeSeconds * seen.rate;
}

void BridgeEngine::steer (double fill, double lineFill, double target, double periodInput, double dt, bool stepped) noexcept
{
    const double senderRate = active->senderRate;

    // While the loop locks, the clock fits drive it (see RateLoop).
    if (const double outputMeasured = outputClock.rate(); outputMeasured > 0.0)
    {
        const double outputScale = outputMeasured / active->outputRate;
        const auto measure = [&] (double rate, double sigma)
        {
            return std::isfinite (sigma) && rate > 0.0
                       ? RateLoop::Measure { (rate / senderRate) / outputScale - 1.0, std::hypot (sigma, outputClock.uncertainty()) }
                       : RateLoop::Measure {};
        };
        loop.follow (measure (seen.quickRate, seen.quickUncertainty), measure (seen.rate, seen.uncertainty));
    }

    // Within the band the loop steers. A step of either clock (periods the output missed, a
    // device re-anchored, a sender that slipped or came back) or of the target is jumped, by
    // the step alone (what the fill moved by in the period that showed it), so the loop goes
    // on steering its own error undisturbed. Anything else beyond the band is jumped after a
    // quarter second, all the way to the target, and the loop starts over from there. A skip
    // waits for a block that lands on time: while blocks are late the buffer holds less than
    // the line says, and skipping then would run it dry.
    //
    // The step is measured on the sender's line alone: the fill the loop sees is held back to
    // what has arrived (a block and a half past it at most), and in the period after a stall
    // that would hide part of the step.
    const double error = (fill - target) / senderRate, lineError = (lineFill - target) / senderRate;

    if (stepped || target != lastTarget)
        stepOwed += lineError - lastLineError;

    lastLineError = lineError;
    lastTarget = target;
    beyondFor = std::abs (error) > bandSeconds ? beyondFor + dt : 0.0;
    const bool lost = beyondFor >= jumpAfterSeconds;
    const double jump = lost ? error : stepOwed;

    if (std::abs (jump) > minimumJumpSeconds)
    {
        bool jumped = false;

        if (jump < 0.0)
        {
            queue.insert ((std::uint32_t) std::lround (-jump * senderRate));
            inserts.fetch_add (1, std::memory_order_relaxed);
            jumped = true;
        }
        else if (blockOnTime()
                 && queue.buffered() >= jump * senderRate + periodInput + fadeSeconds * senderRate
                 && queue.skip ((std::uint32_t) std::lround (jump * senderRate)))
        {
            skips.fetch_add (1, std::memory_order_relaxed);
            jumped = true;
        }

        if (jumped)
        {
            if (lost)
                loop.filledToTarget();

            lastLineError -= jump;   // the fill moves by the jump now (or, for a skip, next period)
            stepOwed = 0.0;
            beyondFor = 0.0;
        }
    }
    else
    {
        stepOwed = 0.0;   // too small to splice: the loop takes it up

        if (std::abs (error) <= bandSeconds)
            loop.update (error, dt);
    }

    active->resampler.set_rratio (1.0 / (1.0 + loop.correction()));
}

bool BridgeEngine::runResampler (float* out, std::uint32_t n) noexcept
{
    auto& rs = active->resampler;
    rs.out_data = out;
    rs.out_count = n;
    std::uint32_t tailFrom = 0;

    while (rs.out_count > 0)
    {
        const auto chunk = running ? queue.next() : InputQueue::Chunk { nullptr, 0 };

        if (chunk.count == 0)
        {
            // Ran dry: the filter holds the stream's last samples, and the silence after them
            // reaches its centre inpdist() samples on. They fade out before it does, and what
            // follows stays silent until the last of them has left the filter's window.
            if (running)
            {
                const double outputsPerInput = active->outputRate / active->senderRate;
                tailFrom = n - rs.out_count;
                tailFade = std::max (1u, (std::uint32_t) (rs.inpdist() * outputsPerInput));
                tailLeft = (std::uint32_t) std::ceil ((rs.inpdist() + rs.inpsize() / 2) * outputsPerInput) + 1;
                tailDone = 0;
            }

            // Silence through the filter: what it holds plays out, then exact zeros, to the
            // period's last frame (a frame left alone plays whatever the server's buffer held).
            // One pass is given what the rest of the period takes: zita reads at most 1/0.95
            // of the nominal input per output (it bounds the ratio's correction so), and
            // refills its window first.
            const double perOutput = active->senderRate / active->outputRate / 0.95;

            while (rs.out_count > 0)
            {
                rs.inp_data = nullptr;
                rs.inp_count = (unsigned) std::ceil ((double) rs.out_count * perOutput) + (unsigned) rs.inpsize() + 1;
                rs.process();
            }
            fadeTail (out + tailFrom, n - tailFrom);
            return ! running;
        }

        rs.inp_data = const_cast<float*> (chunk.data);   // zita reads it only; null means silence
        rs.inp_count = chunk.count;
        rs.process();
        queue.consume (chunk.count - rs.inp_count);
    }

    fadeTail (out, n);
    return true;
}

void BridgeEngine::fadeTail (float* out, std::uint32_t n) noexcept
{
    for (std::uint32_t i = 0; i < n && tailLeft > 0; ++i, ++tailDone, --tailLeft)
        out[i] *= tailDone < tailFade ? 1.0f - InputQueue::rampUp (tailDone, tailFade) : 0.0f;
}

void BridgeEngine::process (float* out, std::uint32_t n, std::uint64_t nowUs, std::uint64_t outputFrame) noexcept
{
    // A new set-up is taken up at once while nothing plays. While the stream plays, this period
    // still plays on the old one and fades out at its end, and the next takes the new one up:
    // cut off mid-tone, the stream would click.
    const bool fadeOutForSetup = running && active != nullptr && ! fadedForSetup && pending.load (std::memory_order_acquire) != nullptr;

    if (fadeOutForSetup)
    {
        fadedForSetup = true;
    }
    else
    {
        adoptPendingSetup();
        fadedForSetup = false;
    }

    if (active == nullptr || n > maxPeriod)
    {
        std::memset (out, 0, n * sizeof (float));
        return;
    }

    // An export runs the graph faster than real time: nothing to measure, nothing to play.
    // What arrives meanwhile is dropped; afterwards the output's clock starts a new stretch
    // and the buffer fills afresh.
    if (freewheeling.load (std::memory_order_acquire))
    {
        if (! wasFreewheeling && running)
            startFilling();

        wasFreewheeling = true;
        queue.dropAll();
        std::memset (out, 0, n * sizeof (float));
        shownRunning.store (false, std::memory_order_relaxed);
        shownLocked.store (false, std::memory_order_relaxed);
        return;
    }

    const bool xrun = outputXrunSeen.exchange (false, std::memory_order_acq_rel);

    if (xrun || wasFreewheeling)
        outputClock.discontinuity();

    wasFreewheeling = false;

    // The output's clock: every period counts, whether it carries audio or silence. "Now", for
    // the fill, is when this period should have started on its line, not when this thread
    // happened to wake: a late wake-up is no fuller buffer. Periods the output missed and time
    // a re-anchored device lost show in the fill (the sender's line went on); they are jumped.
    //
    // A count that moved on further than the time since the last period allows was renumbered,
    // not missed: PipeWire's JACK frame count moves on by the new quantum when the quantum
    // changes. So was a count that stands behind where the last period ended (by two periods at
    // most): JACK numbers the first period after a stall early and repeats that count at the
    // next, and no period is played twice. Taken out, they leave one count that only missed
    // periods move on.
    const double wokeAt = (double) nowUs * 1e-6;

    if (nextOutputFrame > 0)
    {
        const auto counted = (std::int64_t) (outputFrame - renumbered - nextOutputFrame);
        const bool quick = wokeAt - lastWokeAt < ((double) lastPeriod + 0.5 * (double) counted) / active->outputRate;

        if ((counted > 0 && quick) || (counted < 0 && -counted <= 2 * (std::int64_t) std::max (n, lastPeriod)))
            renumbered += (std::uint64_t) counted;   // wraps as a signed step would
    }

    const std::uint64_t frame = outputFrame - renumbered;
    lastWokeAt = wokeAt;
    lastPeriod = n;
    outputClock.add (wokeAt, (double) frame, active->outputRate);
    const double periodStart = outputClock.timeOf ((double) frame);
    const bool missed = running && frame > nextOutputFrame;
    nextOutputFrame = frame + n;

    senderLine.read (seen);
    const bool stepped = missed || seen.stretch != senderStretch || outputClock.stretchesEnded() != outputStretch;
    senderStretch = seen.stretch;
    outputStretch = outputClock.stretchesEnded();
    const double senderRate = active->senderRate;
    const double target = targetSeconds.load (std::memory_order_relaxed) * senderRate;
    const double periodInput = (double) n * senderRate / active->outputRate;   // a period's share of input

    // Where the sender's line stands at this period's start, but never more than a block and
    // a half past what has arrived (a late block is waited for, a stopped sender adds
    // nothing), less what has been taken; silence still to play holds the stream back.
    const double lineNow = seen.lineCount + (periodStart - seen.lineT) * seen.rate;
    const double taken = (double) queue.position() - queue.silenceAhead();
    double lineFill = lineNow - taken;
    double fill = std::min (lineNow, seen.pushed + reachBlocks * seen.lastBlock) - taken;

    if (running || tryToStart (fill, lineFill, target, periodInput))
        steer (fill, lineFill, target, periodInput, (double) n / active->outputRate, stepped);

    if (! runResampler (out, n))
    {
        underruns.fetch_add (1, std::memory_order_relaxed);
        startFilling();
    }

    if (fadeOutForSetup)
    {
        const auto length = std::min (n, (std::uint32_t) (active->outputRate * fadeSeconds) + 1);
        for (std::uint32_t i = 0; i < length; ++i)
            out[n - length + i] *= 0.5f + 0.5f * std::cos (3.14159265f * ((float) i + 0.5f) / (float) length);
    }

    holdToFullScale (out, n);

    publishStatus (target, fill);
}

void BridgeEngine::publishStatus (double target, double fill) noexcept
{
    const double senderRate = active->senderRate;
    shownRatio.store (active->outputRate / senderRate / (1.0 + loop.correction()), std::memory_order_relaxed);
    shownFillMs.store (fill / senderRate * 1000.0, std::memory_order_relaxed);
    shownTargetMs.store (target / senderRate * 1000.0, std::memory_order_relaxed);
    shownDriftPpm.store (loop.correction() * 1e6, std::memory_order_relaxed);
    shownLatencyMs.store ((target - 1.0 + active->delay) / senderRate * 1000.0, std::memory_order_relaxed);
    shownLocked.store (running && loop.isLocked() && std::abs (fill - target) <= 0.001 * senderRate, std::memory_order_relaxed);
    shownRunning.store (running, std::memory_order_relaxed);
}

BridgeEngine::Status BridgeEngine::status() const noexcept
{
    Status s;
    s.senderRate = shownSenderRate.load (std::memory_order_relaxed);
    s.outputRate = outputRateNow.load();
    s.ratio = shownRatio.load (std::memory_order_relaxed);
    s.fillMs = shownFillMs.load (std::memory_order_relaxed);
    s.targetMs = shownTargetMs.load (std::memory_order_relaxed);
    s.driftPpm = shownDriftPpm.load (std::memory_order_relaxed);
    s.latencyMs = shownLatencyMs.load (std::memory_order_relaxed);
    s.locked = shownLocked.load (std::memory_order_relaxed);
    s.running = shownRunning.load (std::memory_order_relaxed);
    s.underruns = underruns.load (std::memory_order_relaxed);
    s.overflows = overflows.load (std::memory_order_relaxed);
    s.refills = refills.load (std::memory_order_relaxed);
    s.skips = skips.load (std::memory_order_relaxed);
    s.inserts = inserts.load (std::memory_order_relaxed);
    return s;
}

} // namespace vellumtone
