#pragma once

// The sender's real sample clock, measured: a least-squares line through (time, writeIndex)
// over a sliding window gives the samples per second actually produced; against the rate the
// header claims, that is the drift in ppm.
//
// Arrival times are only ever late (host scheduling, our own polling), and how late depends on
// the machine's load, which changes over a window: a busy last ten seconds that delays every
// notice by a fifth of a millisecond tilts a plain fit through all points by several ppm. So the
// line goes through the earliest arrival of every two seconds instead (the least delayed one, as NTP
// filters its samples): a few timely notices every two seconds are enough.

#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace vellumtone
{

class DriftEstimator
{
public:
    explicit DriftEstimator (double windowSeconds = 30.0, std::size_t maxPoints = 16384)
        : window (windowSeconds), capacity (maxPoints), points (new Point[maxPoints]) {}

    /** Forget everything: after a gap, a rate change or a new sender. */
    void reset() noexcept { head = count = 0; }

    /** A block arrival: at time t (seconds, any steady origin) writeIndex had reached index
        (unwrapped to 64 bits). Returns true when the point opened a new bin: the moment the
        measure can change, and so the moment to compute it again. */
    bool add (double t, std::uint64_t index) noexcept
    {
        const long previousBin = count == 0 ? -1 : binOf (newest());

        if (count == 0)
        {
            t0 = t;
            i0 = index;
        }

        if (count == capacity)
            dropOldest();

        points[(head + count) % capacity] = { t - t0, static_cast<double> (index - i0) };
        ++count;

        while (count > 2 && newest().t - oldest().t > window)
            dropOldest();

        return binOf (newest()) != previousBin;
    }

    /** Seconds covered by the points in the window. */
    double span() const noexcept { return count < 2 ? 0.0 : newest().t - oldest().t; }

    /** Samples per second measured, or NaN until the window holds enough to say. */
    double samplesPerSecond() const noexcept
    {
        if (count < minimumPoints || span() < minimumSeconds)
            return std::numeric_limits<double>::quiet_NaN();

        // Lateness is measured against a slope, which starts from a fit through every point.
        // That one can be 100 ppm off under load, enough to favour one end of each bin (0.2 ms
        // across two seconds), so the filtered fit ranks the arrivals once more.
        double rate = fit ([this] (auto&& use) { for (std::size_t k = 0; k < count; ++k) use (at (k)); });

        // A sender that slipped tilts that fit by hundreds of ppm, enough to take every bin for
        // a slip of its own: the median of the slopes from bin to bin, which one slip can't
        // move, is the rate the bins are ranked and the slips told by.
        if (const double median = medianBinSlope (rate); median > 0.0)
            rate = median;

        // The earliest arrivals of two bins can lie a few milliseconds apart (the end of one,
        // the start of the next); a slope through them alone is noise. Nothing is shown until
        // they span minimumSeconds.
        double firstT = 0.0, lastT = 0.0;
        bool any = false;
        forEachEarliest (rate, [&] (const Point& p) {
            firstT = any ? firstT : p.t;
            lastT = p.t;
            any = true;
        });
        if (! any || lastT - firstT < minimumSeconds)
            return std::numeric_limits<double>::quiet_NaN();

        // The measure is the slope through the earliest arrivals, runs between slips each with
        // an offset of their own. Where no run holds two bins yet (two bins with a slip, or a
        // sender's burst as it starts, between them) there is no such slope, and the fit through
        // every point is no measure of the clock at all.
        bool refinedOnce = false;

        for (int pass = 0; pass < 3 && rate > 0.0; ++pass)
            if (const double refined = fitAcrossSlips (rate); refined > 0.0)
            {
                rate = refined;
                refinedOnce = true;
            }

        return refinedOnce ? rate : std::numeric_limits<double>::quiet_NaN();
    }

    /** Drift of the measured clock against nominalRate in ppm, or NaN (also against a rate no
        host runs at: there is nothing to drift from). */
    double driftPpm (double nominalRate) const noexcept
    {
        const double nominal = knownSampleRate (nominalRate);
        const double measured = nominal > 0.0 ? samplesPerSecond() : 0.0;
        return nominal > 0.0 && std::isfinite (measured) ? (measured / nominal - 1.0) * 1e6
                                                         : std::numeric_limits<double>::quiet_NaN();
    }

    static constexpr std::size_t minimumPoints = 16;
    static constexpr double minimumSeconds = 2.0;

    static constexpr double binSeconds = 2.0;

    /** A sender whose host dropped a block (or caught up on one) goes on a block later (or
        earlier) than its clock: a step this large between the earliest arrivals of two bins is
        taken for that, not for the clock. */
    static constexpr double slipSeconds = 0.0005;

private:
    struct Point { double t, i; };

    /** Least-squares slope through the points a source hands out (two passes, no storage). */
    template <typename Source>
    static double fit (Source&& source) noexcept
    {
        double n = 0.0, meanT = 0.0, meanI = 0.0;
        source ([&] (const Point& p) { n += 1.0; meanT += p.t; meanI += p.i; });

        if (n < 2.0)
            return std::numeric_limits<double>::quiet_NaN();

        meanT /= n;
        meanI /= n;

        double sxx = 0.0, sxy = 0.0;
        source ([&] (const Point& p) {
            const double dt = p.t - meanT;
            sxx += dt * dt;
            sxy += dt * (p.i - meanI);
        });

        return sxx > 0.0 ? sxy / sxx : std::numeric_limits<double>::quiet_NaN();
    }

    /** The median of the slopes between the earliest arrivals of neighbouring bins (the latest
        64 of them), or NaN with fewer than three. */
    double medianBinSlope (double rate) const noexcept
    {
        std::array<double, 64> slopes;
        std::size_t total = 0;
        Point previous {};
        bool havePrevious = false;

        forEachEarliest (rate, [&] (const Point& p) {
            if (havePrevious && p.t > previous.t)
                slopes[total++ % slopes.size()] = (p.i - previous.i) / (p.t - previous.t);
            previous = p;
            havePrevious = true;
        });

        const std::size_t n = std::min (total, slopes.size());
        if (n < 3)
            return std::numeric_limits<double>::quiet_NaN();

        std::nth_element (slopes.begin(), slopes.begin() + (long) (n / 2), slopes.begin() + (long) n);
        return slopes[n / 2];
    }

    /** The slope through the earliest arrivals, where every run between slips has an offset
        of its own and all share the slope: a slip in the middle of the window would otherwise
        tilt it by 1.5 slips per window (a 512-sample block in 30 s: 500 ppm). */
    double fitAcrossSlips (double rate) const noexcept
    {
        double sxx = 0.0, sxy = 0.0;
        double n = 0.0, sumT = 0.0, sumI = 0.0, sumTT = 0.0, sumTI = 0.0;   // the run under way, from its first point
        Point first {}, previous {};

        auto closeRun = [&]
        {
            if (n >= 2.0)
            {
                sxx += sumTT - sumT * sumT / n;
                sxy += sumTI - sumT * sumI / n;
            }
            n = sumT = sumI = sumTT = sumTI = 0.0;
        };

        forEachEarliest (rate, [&] (const Point& p) {
            if (n > 0.0 && std::abs ((p.t - previous.t) - (p.i - previous.i) / rate) > slipSeconds)
                closeRun();

            if (n == 0.0)
                first = p;

            const double t = p.t - first.t, i = p.i - first.i;
            n += 1.0;
            sumT += t;
            sumI += i;
            sumTT += t * t;
            sumTI += t * i;
            previous = p;
        });

        closeRun();
        return sxx > 0.0 ? sxy / sxx : std::numeric_limits<double>::quiet_NaN();
    }

    /** The bin a point falls in. Bins are fixed from the first point on, so that a bin holds the
        same points however the window slides. */
    static long binOf (const Point& p) noexcept { return static_cast<long> (p.t / binSeconds); }

    /** Hands out, for each binSeconds of the window, the point that arrived least late against
        a clock running at rate. The oldest bin, once the window has slid into it, holds only a
        part of its points and is left out. */
    template <typename Use>
    void forEachEarliest (double rate, Use&& use) const noexcept
    {
        const long firstBin = binOf (oldest()) + (oldest().t > (double) binOf (oldest()) * binSeconds ? 1 : 0);
        const double start = 0.0;
        long bin = -1;
        Point best {};
        double bestLateness = 0.0;

        for (std::size_t k = 0; k < count; ++k)
        {
            const Point& p = at (k);
            const long pointBin = binOf (p);
            const double lateness = p.t - p.i / rate;

            if (pointBin < firstBin)
                continue;

            if (pointBin != bin)
            {
                if (bin >= 0)
                    use (best);

                bin = pointBin;
                best = p;
                bestLateness = lateness;
            }
            else if (lateness < bestLateness)
            {
                best = p;
                bestLateness = lateness;
            }
        }

        // The bin under way only once it has had half its time: its earliest arrival out of a
        // handful can be milliseconds late, and at every new bin the measure would jump by tens
        // of ppm for a moment.
        if (bin >= 0 && (bin < firstBin + 2 || newest().t - (start + (double) bin * binSeconds) >= 0.5 * binSeconds))
            use (best);
    }

    const Point& at (std::size_t k) const noexcept { return points[(head + k) % capacity]; }
    const Point& oldest() const noexcept { return at (0); }
    const Point& newest() const noexcept { return at (count - 1); }
    void dropOldest() noexcept { head = (head + 1) % capacity; --count; }

    double window;
    std::size_t capacity;
    // Left uninitialised: a slot is written before it is read, and a reader that runs a few
    // seconds touches a few pages of the 256 KB instead of clearing all of them when it opens.
    std::unique_ptr<Point[]> points;
    std::size_t head = 0, count = 0;
    double t0 = 0.0;
    std::uint64_t i0 = 0;
};

} // namespace vellumtone
