#pragma once

// The sender's real sample clock, measured: a least-squares line through (time, writeIndex)
// over a sliding window gives the samples per second actually produced; against the rate the
// header claims, that is the drift in ppm. Block arrivals are noisy (host scheduling, our own
// polling), but over tens of seconds the slope settles to a few ppm.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vellumtone
{

class DriftEstimator
{
public:
    explicit DriftEstimator (double windowSeconds = 30.0, std::size_t capacity = 16384)
        : window (windowSeconds), points (capacity) {}

    /** Forget everything: after a gap, a rate change or a new sender. */
    void reset() noexcept { head = count = 0; }

    /** A block arrival: at time t (seconds, any steady origin) writeIndex had reached index
        (unwrapped to 64 bits). */
    void add (double t, std::uint64_t index) noexcept
    {
        if (count == 0)
        {
            t0 = t;
            i0 = index;
        }

        if (count == points.size())
            dropOldest();

        points[(head + count) % points.size()] = { t - t0, static_cast<double> (index - i0) };
        ++count;

        while (count > 2 && newest().t - oldest().t > window)
            dropOldest();
    }

    /** Seconds covered by the points in the window. */
    double span() const noexcept { return count < 2 ? 0.0 : newest().t - oldest().t; }

    /** Samples per second measured, or NaN until the window holds enough to say. */
    double samplesPerSecond() const noexcept
    {
        if (count < minimumPoints || span() < minimumSeconds)
            return std::numeric_limits<double>::quiet_NaN();

        double meanT = 0.0, meanI = 0.0;
        for (std::size_t k = 0; k < count; ++k)
        {
            meanT += at (k).t;
            meanI += at (k).i;
        }
        meanT /= (double) count;
        meanI /= (double) count;

        double sxx = 0.0, sxy = 0.0;
        for (std::size_t k = 0; k < count; ++k)
        {
            const double dt = at (k).t - meanT;
            sxx += dt * dt;
            sxy += dt * (at (k).i - meanI);
        }

        return sxx > 0.0 ? sxy / sxx : std::numeric_limits<double>::quiet_NaN();
    }

    /** Drift of the measured clock against nominalRate in ppm, or NaN. */
    double driftPpm (double nominalRate) const noexcept
    {
        const double measured = samplesPerSecond();
        return nominalRate > 0.0 && std::isfinite (measured) ? (measured / nominalRate - 1.0) * 1e6
                                                             : std::numeric_limits<double>::quiet_NaN();
    }

    static constexpr std::size_t minimumPoints = 16;
    static constexpr double minimumSeconds = 2.0;

private:
    struct Point { double t, i; };

    const Point& at (std::size_t k) const noexcept { return points[(head + k) % points.size()]; }
    const Point& oldest() const noexcept { return at (0); }
    const Point& newest() const noexcept { return at (count - 1); }
    void dropOldest() noexcept { head = (head + 1) % points.size(); --count; }

    double window;
    std::vector<Point> points;
    std::size_t head = 0, count = 0;
    double t0 = 0.0;
    std::uint64_t i0 = 0;
};

} // namespace vellumtone
