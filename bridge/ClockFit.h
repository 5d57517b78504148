#pragma once

// A clock measured against another: a least-squares line through (time, sample count) pairs,
// updated one pair at a time in constant time and without the cancellation that plain sums
// suffer over long runs (centred, Welford-style updates). Cheap enough for a real-time thread.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vellumtone
{

class ClockFit
{
public:
    void reset() noexcept { n = 0; meanT = meanX = ctt = ctx = 0.0; first = last = 0.0; }

    /** At time t (seconds, any origin) the count stood at x. */
    void add (double t, double x) noexcept
    {
        if (n == 0)
            first = t;

        last = t;
        ++n;
        const double dt = t - meanT;
        meanT += dt / (double) n;
        meanX += (x - meanX) / (double) n;
        ctt += dt * (t - meanT);
        ctx += dt * (x - meanX);
    }

    /** Where a line of the given slope through the pairs' centre puts the count at time t: the
        best anchor while the slope is known from elsewhere. */
    double countAt (double t, double slope) const noexcept { return meanX + slope * (t - meanT); }

    std::uint64_t points() const noexcept { return n; }
    double seconds() const noexcept { return n < 2 ? 0.0 : last - first; }

    // The sums a slope is made of: slope = ctx / ctt.
    double sumTT() const noexcept { return ctt; }
    double sumTX() const noexcept { return ctx; }

private:
    std::uint64_t n = 0;
    double meanT = 0.0, meanX = 0.0, ctt = 0.0, ctx = 0.0, first = 0.0, last = 0.0;
};

/** One clock measured across interruptions: a sender that paused, an output whose period
    times jumped, samples that were lost. Each stretch between them is a segment with a line of
    its own, and all the segments share one slope (a pooled fit: each stretch's offset is its
    own, the rate is everyone's). So an interruption costs nothing of what was measured, and
    the rate never jumps to a rougher estimate. */
class SegmentedClock
{
public:
    /** Forgets everything: another clock, for all we know. */
    void reset() noexcept
    {
        segment.reset();
        pooledTT = pooledTX = pooledSeconds = 0.0;
        pooledPoints = 0;
    }

    /** The count or the time jumped: what comes next is a new stretch of the same clock. */
    void startSegment() noexcept
    {
        pooledTT += segment.sumTT();
        pooledTX += segment.sumTX();
        pooledSeconds += segment.seconds();
        pooledPoints += segment.points();
        segment.reset();
    }

    void add (double t, double x) noexcept { segment.add (t, x); }

    /** Counts per second, once a second of pairs has been measured; 0 before. */
    double rate() const noexcept
    {
        const double tt = pooledTT + segment.sumTT();
        return pooledPoints + segment.points() >= 8 && seconds() >= 1.0 && tt > 0.0 ? (pooledTX + segment.sumTX()) / tt : 0.0;
    }

    /** Seconds of pairs behind rate(). */
    double seconds() const noexcept { return pooledSeconds + segment.seconds(); }

    /** Where a line of the given slope through this stretch's pairs puts the count at time t. */
    double countAt (double t, double slope) const noexcept { return segment.countAt (t, slope); }

    /** Pairs in this stretch. */
    std::uint64_t points() const noexcept { return segment.points(); }

private:
    ClockFit segment;
    double pooledTT = 0.0, pooledTX = 0.0, pooledSeconds = 0.0;
    std::uint64_t pooledPoints = 0;
};

} // namespace vellumtone
