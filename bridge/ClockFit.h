#pragma once

// A clock measured against another: a least-squares line through (time, sample count) pairs,
// updated one pair at a time in constant time and without the cancellation that plain sums
// suffer over long runs (centred, Welford-style updates). Cheap enough for a real-time thread.

#include <cmath>
#include <cstdint>
#include <limits>

namespace vellumtone
{

class ClockFit
{
public:
    void reset() noexcept { n = 0; meanT = meanX = ctt = ctx = cxx = 0.0; first = last = 0.0; }

    /** At time t (seconds, any origin) the count stood at x. */
    void add (double t, double x) noexcept
    {
        if (n == 0)
            first = t;

        last = t;
        ++n;
        const double dt = t - meanT, dx = x - meanX;
        meanT += dt / (double) n;
        meanX += dx / (double) n;
        ctt += dt * (t - meanT);
        ctx += dt * (x - meanX);
        cxx += dx * (x - meanX);
    }

    std::uint64_t points() const noexcept { return n; }
    double seconds() const noexcept { return n < 2 ? 0.0 : last - first; }

    // The centred sums a slope and its residual are made of: slope = ctx / ctt.
    double sumTT() const noexcept { return ctt; }
    double sumTX() const noexcept { return ctx; }
    double sumXX() const noexcept { return cxx; }

private:
    std::uint64_t n = 0;
    double meanT = 0.0, meanX = 0.0, ctt = 0.0, ctx = 0.0, cxx = 0.0, first = 0.0, last = 0.0;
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
        pooledTT = pooledTX = pooledXX = pooledSeconds = 0.0;
        pooledPoints = 0;
        segments = 1;
    }

    /** The count or the time jumped: what comes next is a new stretch of the same clock. */
    void startSegment() noexcept
    {
        if (segment.points() == 0)
            return;

        pooledTT += segment.sumTT();
        pooledTX += segment.sumTX();
        pooledXX += segment.sumXX();
        pooledSeconds += segment.seconds();
        pooledPoints += segment.points();
        segment.reset();
        ++segments;
    }

    void add (double t, double x) noexcept { segment.add (t, x); }

    /** Counts per second, once a second of pairs has been measured; 0 before. */
    double rate() const noexcept { return measured() ? (pooledTX + segment.sumTX()) / (pooledTT + segment.sumTT()) : 0.0; }

    /** The standard error of rate(), relative to it; infinite until it is measured. */
    double uncertainty() const noexcept
    {
        if (! measured())
            return std::numeric_limits<double>::infinity();

        // Residual sum of squares of the pooled fit, over its degrees of freedom (one offset per
        // stretch and the shared slope).
        const double tt = pooledTT + segment.sumTT(), tx = pooledTX + segment.sumTX(), xx = pooledXX + segment.sumXX();
        const auto n = pooledPoints + segment.points();
        const double freedom = (double) n - (double) segments - 1.0;

        if (freedom < 1.0)
            return std::numeric_limits<double>::infinity();

        const double residual = std::max (0.0, xx - tx * tx / tt) / freedom;
        return std::sqrt (residual / tt) / rate();
    }

    /** Seconds of pairs behind rate(). */
    double seconds() const noexcept { return pooledSeconds + segment.seconds(); }

private:
    bool measured() const noexcept
    {
        return pooledPoints + segment.points() >= 8 && seconds() >= 1.0 && pooledTT + segment.sumTT() > 0.0
            && pooledTX + segment.sumTX() > 0.0;
    }

    ClockFit segment;
    double pooledTT = 0.0, pooledTX = 0.0, pooledXX = 0.0, pooledSeconds = 0.0;
    std::uint64_t pooledPoints = 0, segments = 1;
};

} // namespace vellumtone
