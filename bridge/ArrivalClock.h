#pragma once

// A clock measured from when its counts show up on ours (the system's monotonic clock): the
// output's periods waking the bridge (the frame each starts at), or the sender's blocks landing
// on the bus (the stream's length after each). Either is only ever late, by anything from
// microseconds to milliseconds on a busy machine, so the line goes through the earliest
// arrival of every quarter second, never through all of them.
//
// For the output, the server's own smoothed period times are not used: JACK2's filter takes
// seconds to settle after an xrun (it restarts from the late wake-up and walks back by a
// hundredth of a period each cycle), and without real-time priority its slope can be off by
// more than 1 %. The wake-ups themselves are honest, if late.
//
// A clock that stalls is re-anchored: a device its server restarted after a stall, a sender
// whose host dropped a block. Its later counts come later than the line says, by however long
// it was held up. That shows as the earliest arrivals of one quarter second lying above those
// of the last; each such stretch keeps its own offset, all share one slope (SegmentedClock),
// and the step is handed back as time lost.

#include "ClockFit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vellumtone
{

class ArrivalClock
{
public:
    // A point of the line is the earliest of a quarter second's arrivals, and, for a clock that
    // waits, of at least 32: the earliest of fewer varies more on its own (as one over their
    // number, for lateness spread evenly). Plain quarters give the fits their eight points two
    // seconds after a stream starts, which is what a quick lock needs (a 48 kHz sender in blocks
    // of 512 lands 23 a quarter, PipeWire's quantum of 1024 wakes the bridge a dozen times), so
    // the move that counts as a re-anchoring grows in proportion below 32 a quarter.
    static constexpr double binSeconds = 0.25;
    static constexpr double fullQuarter = 32.0;
    static constexpr double trackingLag = 5e-6;   // seconds the followed line may lag its slope's error by

    /** When a quarter also waits for fullQuarter arrivals: never; once the slope is measured
        (plain quarters measure it soon, fuller ones then keep it); always (the fits start
        later, and no early point weighs on them). */
    enum class Wait { never, onceMeasured, always };

    /** step: a larger move of the earliest arrival between quarters is a re-anchoring. It must
        lie above what the earliest arrival of a quarter varies by on its own. early: a count
        that shows up this much before the line is a re-anchoring at once (0: only quarters
        tell); for a clock whose early counts cost at once, an output's. wait: for a clock whose
        arrivals scatter widely, a sender's, at the cost of re-anchorings being seen later. */
    explicit ArrivalClock (double step = 0.00015, double early = 0.0, Wait wait = Wait::never) noexcept
        : stepSeconds (step), earlySeconds (early), waitFor (wait)
    {
    }

    void reset() noexcept
    {
        fit.reset();
        stretchOpen = binOpen = havePending = haveAdded = hinted = tracking = anchoredOnOne = false;
        quartersLeftOut = 0;
    }

    /** The clock may have been re-anchored, by any amount (the server reported an xrun, the
        reader lost samples). The quarter under way may hold both sides of it and is left out,
        and so is the next: a machine that stalled wakes everything late for a while after, and
        a stretch anchored on those arrivals would lie late, its line then drifting back to the
        earlier ones for seconds (the fill with it). The one after starts a new stretch, and
        whatever step it shows, however small, is taken as lost time. */
    void discontinuity() noexcept
    {
        hinted = true;
        binOpen = false;
        quartersLeftOut = 1;
    }

    /** Count x showed up at time t (seconds). Returns the time (s) a re-anchoring found now
        has cost, or 0. */
    double add (double t, double x, double nominalRate) noexcept
    {
        // A count shows up on the line or after it, never before: one that comes earlier by
        // more than earlySeconds moved the clock (a server's cycle that came early, as
        // PipeWire's first cycle of a larger quantum does), and starts a new stretch at once,
        // anchored on it, so that the fill is measured on the new line in this very period.
        if (stretchOpen && (x < lastX || (earlySeconds > 0.0 && tracking && t < timeOf (x) - earlySeconds)))
        {
            // The count went back (a restarted server), or came early: a stretch whose line
            // stands on this one arrival until its first quarter is measured, and then jumps
            // to that quarter's earliest (by what this one was late), saying so.
            startStretch (t, x, nominalRate, false);
            anchoredOnOne = true;
        }
        else if (! stretchOpen)
        {
            startStretch (t, x, nominalRate, true);
        }

        lastX = x;
        double lost = 0.0;

        if (binOpen && t - binStart >= binSeconds && quarterFull())
            lost = closeQuarter();

        const double r = residual (t, x);

        if (! binOpen)
            binCount = 0;
        ++binCount;

        if (! binOpen || r < binMin)
        {
            if (! binOpen)
                binStart = t;
            binOpen = true;
            binMin = r;
            binMinT = t;
            binMinX = x;
        }

        return lost;
    }

    /** Counts per second, once two seconds of quarters are measured; 0 before. */
    double rate() const noexcept { return fit.rate(); }

    /** The standard error of rate(), relative to it; infinite until it is measured. */
    double uncertainty() const noexcept { return fit.uncertainty(); }

    /** How many times the line jumped: a stretch ended (a step, a reported discontinuity, a
        count that went back or came early), or one anchored on a single arrival moved to its
        first quarter's earliest. Never goes back, not even at a reset. */
    std::uint32_t stretchesEnded() const noexcept { return stretchCount; }

    /** When count x shows up on time: where the line through the latest earliest arrivals puts it. */
    double timeOf (double x) const noexcept
    {
        if (tracking)
            return trackT + (x - trackX) / slope();

        return anchoredOnOne ? t0 + (x - x0) / slope() : binMinT + (x - binMinX) / slope();
    }

    /** The count the line stands at at time t (the inverse of timeOf). */
    double countAt (double t) const noexcept
    {
        if (tracking)
            return trackX + (t - trackT) * slope();

        return anchoredOnOne ? x0 + (t - t0) * slope() : binMinX + (t - binMinT) * slope();
    }

private:
    // Seconds past the stretch's anchor that arrival came, beyond where the nominal rate puts
    // frame x: the clock's own drift shows as a slow trend, lateness and steps on top.
    double residual (double t, double x) const noexcept { return (t - t0) - (x - x0) / ref; }

    double slope() const noexcept { return fit.rate() > 0.0 ? fit.rate() : ref; }

    /** How far quarter b's earliest arrival lies above quarter a's, the clock's drift taken out. */
    double stepBetween (double minA, double xA, double minB, double xB) const noexcept
    {
        return (minB - minA) - (xB - xA) * (1.0 / slope() - 1.0 / ref);
    }

    double closeQuarter() noexcept
    {
        // A quarter second done: its earliest arrival is one point of the line. It goes into the
        // fit one quarter late: a quarter in which the clock was re-anchored has its earliest
        // arrival from either side, and if the next quarter shows a step, the one in between
        // is left out rather than let tilt the line.
        binOpen = false;
        double lost = 0.0;

        if (quartersLeftOut > 0)
        {
            --quartersLeftOut;
            return lost;
        }

        if (haveAdded)
        {
            double step = stepBetween (lastAddedMin, lastAddedX, binMin, binMinX);
            if (havePending)
                step = std::max (step, stepBetween (pendingMin, pendingX, binMin, binMinX));

            const double threshold = stepSeconds * std::max (1.0, fullQuarter / (double) binCount);

            if (hinted || std::abs (step) > threshold)
            {
                lost = std::max (step, 0.0);
                startStretch (binMinT, binMinX, ref, false);
                binMin = 0.0;   // the new stretch is anchored on this very arrival
            }
        }

        hinted = false;

        // Where the line stands now, for timeOf(): followed from quarter to quarter at the
        // measured slope and drawn part of the way towards each earliest arrival, so a single
        // lucky or unlucky quarter moves the fill the engine sees by microseconds only. How far
        // is a balance: what the slope may still be wrong by carries the line off by (its
        // error times a quarter) per quarter, which the pull must take back within a lag of
        // 5 us; beyond that, the less it is drawn, the less the earliest arrivals' own
        // scatter (a reader's poll grid beating against the blocks, a server's late
        // wake-ups) moves it. All the way while the slope is not measured yet (followed at
        // the nominal rate, the line of a clock 500 ppm off would lag its arrivals by 0.4 ms,
        // and the fill would show that lag unwinding once the slope is known), a quarter of
        // the way while it is rough, a sixteenth once it is good to a ppm or so.
        if (! haveAdded || ! tracking)
        {
            // A stretch anchored on one arrival moves to its first quarter's earliest: the line
            // jumped again (by what that one arrival was late), and says so.
            if (anchoredOnOne && binMinT != t0)
                ++stretchCount;

            anchoredOnOne = false;
            trackT = binMinT;
            tracking = true;
        }
        else
        {
            const double predicted = trackT + (binMinX - trackX) / slope();
            const double sigma = fit.uncertainty();
            const double pull = std::isfinite (sigma) ? std::clamp (sigma * binSeconds / trackingLag, 1.0 / 16.0, 0.25) : 1.0;
            trackT = predicted + pull * (binMinT - predicted);
        }

        trackX = binMinX;

        if (! haveAdded)
        {
            fit.add (binMinT, binMinX);   // a stretch's first quarter: nothing to compare it with yet
            lastAddedMin = binMin;
            lastAddedX = binMinX;
            haveAdded = true;
            return lost;
        }

        if (havePending)
        {
            fit.add (pendingT, pendingX);
            lastAddedMin = pendingMin;
            lastAddedX = pendingX;
        }

        pendingT = binMinT;
        pendingX = binMinX;
        pendingMin = binMin;
        havePending = true;
        return lost;
    }

    void startStretch (double t, double x, double rate, bool first) noexcept
    {
        if (! first)
        {
            fit.startSegment();
            ++stretchCount;
        }

        t0 = t;
        x0 = x;
        ref = rate > 0.0 ? rate : 48000.0;
        stretchOpen = true;
        binOpen = havePending = haveAdded = false;
        tracking = false;   // the old stretch's line says nothing about this one
    }

    bool quarterFull() const noexcept
    {
        return binCount >= fullQuarter || waitFor == Wait::never || (waitFor == Wait::onceMeasured && fit.rate() <= 0.0);
    }

    const double stepSeconds, earlySeconds;
    const Wait waitFor;
    std::uint32_t stretchCount = 0, quartersLeftOut = 0;
    SegmentedClock fit;
    double t0 = 0.0, x0 = 0.0, ref = 48000.0, lastX = 0.0;
    std::uint32_t binCount = 0;   // arrivals in the quarter being measured
    double binStart = 0.0, binMin = 0.0, binMinT = 0.0, binMinX = 0.0;   // the quarter being measured
    double pendingT = 0.0, pendingX = 0.0, pendingMin = 0.0;              // the last quarter, not yet in the fit
    double lastAddedMin = 0.0, lastAddedX = 0.0;                          // the last quarter in it
    double trackT = 0.0, trackX = 0.0;                                    // a point of the line, smoothed
    bool stretchOpen = false, binOpen = false, havePending = false, haveAdded = false, hinted = false, tracking = false;
    bool anchoredOnOne = false;   // the stretch's line stands on the arrival that started it
};

} // namespace vellumtone
