#pragma once

// The output's clock, measured from when its periods actually wake us (the system's monotonic
// clock) against the frames they start at. Wake-ups are only ever late, by anything from
// microseconds to milliseconds on a busy machine, so the line goes through the earliest wake-up
// of every quarter second, never through all of them.
//
// The server's own smoothed period times are not used: JACK2's filter takes seconds to settle
// after every xrun (it restarts from the late wake-up and then walks back by a hundredth of a
// period each cycle) and on a busy machine without real-time priority its slope was seen more
// than 1% off. The wake-ups themselves are honest, if late.
//
// A device that stalls is re-anchored by its server: its later periods start later than its
// frames say, by however long it was held up. That shows as the earliest wake-ups of one
// quarter second lying above those of the last; each such stretch keeps its own offset, all
// share one slope (SegmentedClock), and the step is handed back as output time lost.

#include "ClockFit.h"

#include <algorithm>
#include <cstdint>

namespace vellumtone
{

class OutputClock
{
public:
    static constexpr double binSeconds = 0.25;
    static constexpr double stepSeconds = 0.00015;   // a larger move between quarters is a re-anchoring

    void reset() noexcept
    {
        fit.reset();
        stretchOpen = binOpen = havePending = haveAdded = hinted = tracking = false;
    }

    /** The server reported an xrun: the device may have been re-anchored, by any amount. The
        quarter under way may hold both sides of it and is left out; the next one starts a new
        stretch, and whatever step it shows, however small, is taken as lost time. */
    void xrunReported() noexcept
    {
        hinted = true;
        binOpen = false;
    }

    /** A period starting at frame x woke us at time t (seconds). Returns the output time (s)
        a re-anchoring found now has cost, or 0. */
    double add (double t, double x, double nominalRate) noexcept
    {
        if (stretchOpen && x < lastX)
            startStretch (t, x, nominalRate, false);   // the count went back: a restarted server
        else if (! stretchOpen)
            startStretch (t, x, nominalRate, true);

        lastX = x;
        double lost = 0.0;

        if (binOpen && t - binStart >= binSeconds)
            lost = closeQuarter();

        const double r = residual (t, x);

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

    /** Frames per second, once two seconds of quarters are measured; 0 before. */
    double rate() const noexcept { return fit.rate(); }
    double seconds() const noexcept { return fit.seconds(); }

    /** When frame x starts on time: where the line through the latest earliest wake-ups puts it. */
    double timeOf (double x) const noexcept
    {
        return tracking ? trackT + (x - trackX) / slope() : binMinT + (x - binMinX) / slope();
    }

private:
    // Seconds past the stretch's anchor that wake-up came, beyond where the nominal rate puts
    // frame x: the device's own drift shows as a slow trend, lateness and steps on top.
    double residual (double t, double x) const noexcept { return (t - t0) - (x - x0) / ref; }

    double slope() const noexcept { return fit.rate() > 0.0 ? fit.rate() : ref; }

    /** How far quarter b's earliest wake-up lies above quarter a's, the device's drift taken out. */
    double stepBetween (double minA, double xA, double minB, double xB) const noexcept
    {
        return (minB - minA) - (xB - xA) * (1.0 / slope() - 1.0 / ref);
    }

    double closeQuarter() noexcept
    {
        // A quarter second done: its earliest wake-up is one point of the line. It goes into the
        // fit one quarter late: a quarter in which the device was re-anchored has its earliest
        // wake-up from either side, and if the next quarter shows a step, the one in between
        // is left out rather than let tilt the line.
        binOpen = false;
        double lost = 0.0;

        if (haveAdded)
        {
            double step = stepBetween (lastAddedMin, lastAddedX, binMin, binMinX);
            if (havePending)
                step = std::max (step, stepBetween (pendingMin, pendingX, binMin, binMinX));

            if (hinted || std::abs (step) > stepSeconds)
            {
                lost = std::max (step, 0.0);
                startStretch (binMinT, binMinX, ref, false);
                binMin = 0.0;   // the new stretch is anchored on this very wake-up
            }
        }

        hinted = false;

        // Where the line stands now, for timeOf(): followed from quarter to quarter at the
        // measured slope and drawn a quarter of the way towards each earliest wake-up, so a
        // single lucky or unlucky quarter moves the fill the engine sees by microseconds only.
        if (! haveAdded || ! tracking)
        {
            trackT = binMinT;
            tracking = true;
        }
        else
        {
            const double predicted = trackT + (binMinX - trackX) / slope();
            trackT = predicted + 0.25 * (binMinT - predicted);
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
            fit.startSegment();

        t0 = t;
        x0 = x;
        ref = rate > 0.0 ? rate : 48000.0;
        stretchOpen = true;
        binOpen = havePending = haveAdded = false;
    }

    SegmentedClock fit;
    double t0 = 0.0, x0 = 0.0, ref = 48000.0, lastX = 0.0;
    double binStart = 0.0, binMin = 0.0, binMinT = 0.0, binMinX = 0.0;   // the quarter being measured
    double pendingT = 0.0, pendingX = 0.0, pendingMin = 0.0;              // the last quarter, not yet in the fit
    double lastAddedMin = 0.0, lastAddedX = 0.0;                          // the last quarter in it
    double trackT = 0.0, trackX = 0.0;                                    // a point of the line, smoothed
    bool stretchOpen = false, binOpen = false, havePending = false, haveAdded = false, hinted = false, tracking = false;
};

} // namespace vellumtone
