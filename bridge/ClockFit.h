#pragma once

// A clock measured against another: a least-squares line through (time, sample count) pairs,
// updated one pair at a time in constant time and without the cancellation that plain sums
// suffer over long runs (centred, Welford-style updates). Cheap enough for a real-time thread.

#include <cmath>
#include <cstdint>

namespace vellumtone
{

class ClockFit
{
public:
    void reset() noexcept { n = 0; meanT = meanX = ctt = ctx = 0.0; }

    /** At time t (seconds, any origin) the count stood at x. */
    void add (double t, double x) noexcept
    {
        ++n;
        const double dt = t - meanT;
        meanT += dt / (double) n;
        meanX += (x - meanX) / (double) n;
        ctt += dt * (t - meanT);
        ctx += dt * (x - meanX);
    }

    /** Samples per second, once the pairs span at least minSeconds; 0 before. */
    double rate (double minSeconds = 1.0) const noexcept
    {
        return n >= 8 && ctt > 0.0 && spanSquaredEnough (minSeconds) ? ctx / ctt : 0.0;
    }

    /** Where a line of the given slope through the pairs' centre puts the count at time t: the
        best anchor while the slope is known from elsewhere. */
    double countAt (double t, double slope) const noexcept { return meanX + slope * (t - meanT); }

    /** Where the line says the count stands at time t. */
    double countAt (double t) const noexcept { return meanX + (ctt > 0.0 ? ctx / ctt : 0.0) * (t - meanT); }

    std::uint64_t points() const noexcept { return n; }

    /** Seconds the pairs cover, from the spread of their times (evenly spaced pairs over s
        seconds have a variance of s^2/12). */
    double span() const noexcept { return n < 2 ? 0.0 : std::sqrt (12.0 * ctt / (double) n); }

private:
    // ctt / n is the variance of the times: a span of s seconds has a variance of about s^2/12.
    bool spanSquaredEnough (double seconds) const noexcept { return ctt / (double) n >= seconds * seconds / 12.0; }

    std::uint64_t n = 0;
    double meanT = 0.0, meanX = 0.0, ctt = 0.0, ctx = 0.0;
};

/** A clock measured across interruptions. A new clock is trusted after a second of pairs.
    After a restart that keeps the clock (a sender that paused, an xrun), the rate measured
    before serves until the new run has been measured for resumeSeconds, so nothing jumps to
    a rougher estimate; a restart that forgets it (another rate) starts from nothing. */
class HeldClock
{
public:
    void restart (bool keepRate) noexcept
    {
        fit.reset();
        if (! keepRate)
            held = 0.0;
        resumed = held > 0.0;
    }

    void add (double t, double x) noexcept
    {
        fit.add (t, x);

        if (const double measured = fit.rate (resumed ? resumeSeconds : 1.0); measured > 0.0)
        {
            held = measured;
            heldSpan = fit.span();
            resumed = false;
        }
    }

    /** Samples per second, or 0 while nothing is known. */
    double rate() const noexcept { return held; }

    /** The seconds of pairs that rate() was measured over: how far to trust it. */
    double rateSpan() const noexcept { return held > 0.0 ? heldSpan : 0.0; }

    /** Where a line of the given slope through this run's pairs puts the count at time t. */
    double countAt (double t, double slope) const noexcept { return fit.countAt (t, slope); }

    std::uint64_t points() const noexcept { return fit.points(); }

    static constexpr double resumeSeconds = 10.0;

private:
    ClockFit fit;
    double held = 0.0, heldSpan = 0.0;
    bool resumed = false;
};

} // namespace vellumtone
