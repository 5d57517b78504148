#pragma once

// The sender's clock, measured from when its blocks arrive: one estimator, written down here.
//
// The model. A host calls the sender for the block that starts at sample index i no earlier
// than the moment its clock has for i, so the block is published at a + i / R + d, where R is
// the sender's real rate, a its phase and d >= 0 whatever made it late (the host's scheduling,
// the machine's load, rendering ahead of a burst's first block). A reader sees it later still,
// never earlier. Every lateness is one-sided.
//
// The events. Each look that sees the write index move is an arrival: the block that starts
// where the index stood landed after the look that last saw nothing (earliest) and before
// the look that saw it (latest). An arrival whose samples came sooner after the previous one
// than half their playing time was rendered ahead with it: a burst, or a block seen in two
// pieces, is one event at the time of its first block.
//
// Which events measure. A reader that looked for a block only from where it expected it sees
// only the blocks that came later than that: their earliest is the reader's guess, not the
// sender's clock. So only probed events measure: the looks for them began before the block
// was expected (the reader does that once in every probeSpacingSeconds of stream, or for
// every block while the clock is unknown or its floor thick), and the block was stamped
// narrowly (within narrowStamp). Every event follows stretches and the floor the next block is expected on.
//
// Stretches. An event that lands, at the earliest, more than stallSeconds later than the
// samples before it account for ends the stretch: the host stalled or dropped a block, and may
// go on late for good. The new stretch is on trial for trialSeconds: an event back on the
// floor of the one before shows the host was late once and caught up (a loaded machine, or a
// stall whose blocks came back to back after it), and the two are one again. Each stretch has
// a phase of its own; all share the rate while the sender and its header rate stay the same.
//
// The fit. Of the lines that lie under every measuring event (each stretch with its own phase,
// all with one rate), the one that lies closest to them: the least sum of lateness. That is a
// linear programme whose objective is convex in the rate; it is minimised by golden section
// over rates within searchPpm of the header's, each step reading only the lower convex hull of
// each stretch. Late events cannot pull it, however many there are; only the earliest ones
// hold it up.
//
// The uncertainty. The earliest event of every whole second lies a little above the line (the
// floor's thickness). Taken as the residuals of a least-squares line through those earliest
// events (less the degrees of freedom of each stretch's line, and with the stamps' own width
// added, a uniform spread of w^2 / 12), their spread gives the standard error of the slope;
// the uncertainty is `coverage` of them. The rate is shown only when the events span
// minimumSeconds, hold minimumFreedom seconds of floor beyond the lines' parameters, and the
// uncertainty is within widestUncertaintyPpm; otherwise the state says why not.
//
// The floor the next block is expected on is the earliest of the stretch's events of the last
// recentSeconds against the rate. A probe that finds its block already there proves it late
// (after a stall, by the whole stall) and steps it back, twice as far at every such probe in
// a row, until a block lands after one.
//
// Pure: every time comes in as an argument (ns on one steady clock), nothing is allocated
// after construction, and refit() costs tens of microseconds at most.

#include "voicebus.h"
#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace vellumtone
{

class SenderClock
{
public:
    struct Arrival
    {
        std::int64_t earliest = 0, latest = 0;   // the look that last saw nothing, the look that saw the move
        std::uint32_t startIndex = 0;            // where the write index stood: the new samples start here
        std::uint32_t samples = 0;               // how far it moved
        bool probed = false;                     // the looks for it began before it was expected
    };

    static constexpr std::int64_t narrowStamp = 300'000;
    static constexpr double stallSeconds = 0.003;
    static constexpr double trialSeconds = 1.0;
    static constexpr double windowSeconds = 60.0;
    static constexpr double minimumSeconds = 8.0;
    static constexpr double widestUncertaintyPpm = 20.0;
    static constexpr double searchPpm = 1000.0;
    static constexpr double recentSeconds = 2.0;       // the floor the next block is expected on
    static constexpr std::int64_t refitPeriod = 500'000'000;
    static constexpr std::size_t capacity = 8192;       // measuring events kept: 60 s at 136 a second
    static constexpr double probeSpacingSeconds = 0.075; // of stream between probes, once the clock is known and its floor thin
    static constexpr double minimumFreedom = 6.0;       // seconds of floor beyond the lines' own parameters
    static constexpr double coverage = 2.0;             // standard errors in the uncertainty
    static constexpr double thinFloorNs = 100'000.0;    // a floor this thick or thinner is thin

    SenderClock() : points (new Point[capacity]), hull (new Vertex[capacity]) { restart (0.0); }

    /** Forget the sender: a new one, a new header rate, or a stream that went back. */
    void restart (double headerRate) noexcept
    {
        rate = knownSampleRate (headerRate);
        nominalSlope = rate > 0.0 ? 1.0 / rate : 0.0;
        predictionSlope = nominalSlope;
        head = count = recentHead = recentCount = 0;
        haveEvent = haveRecent = false;
        lastProbeIndex = 0;
        lateProbes = 0;
        onTrial = false;
        stretch = 0;
        stretchesBegun = 0;
        fittedOnce = addedSinceRefit = false;
        published = unknown (rate > 0.0 ? VOICEBUS_CLOCK_NO_SENDER : VOICEBUS_CLOCK_UNKNOWN_RATE);
    }

    /** One look that saw the write index move forward by 1 to 2^31 - 1 samples. */
    void add (const Arrival& a) noexcept
    {
        if (rate <= 0.0 || a.samples == 0 || a.samples >= 0x80000000u || a.latest < a.earliest)
            return;

        if (! haveEvent)
        {
            t0 = lastLatest = a.latest;
            firstIndex = a.startIndex;
            endIndex = a.startIndex;
            endUnwrapped = 0;
        }

        const std::uint64_t start = unwrap (a.startIndex);
        endUnwrapped = start + a.samples;
        endIndex = a.startIndex + a.samples;

        if (haveEvent)
        {
            // Samples that came faster than half their own playing time after the last look
            // that saw any were rendered ahead with the event's: its rest.
            const double since = (double) (a.latest - lastLatest) * 1e-9;
            lastLatest = a.latest;
            if (since < 0.5 * (double) a.samples * predictionSlope)
                return;

            const double due = (double) (start - event.index) * predictionSlope;

            if ((double) (a.earliest - event.latest) * 1e-9 - due > stallSeconds)
            {
                beginStretch();
                trialStart = seconds (a.latest);
            }
        }
        else
        {
            beginStretch();
        }

        event = { start, a.earliest, a.latest };
        haveEvent = true;
        if (a.probed)
            lastProbeIndex = start;
        // A probe that found its block already there proves the floor late (after a stall, by
        // the whole stall): it steps back, twice as far at every such probe in a row, until a
        // block lands after one.
        const bool narrow = a.latest - a.earliest <= narrowStamp;
        lateProbes = a.probed ? (narrow ? 0 : std::min (lateProbes + 1, 40)) : lateProbes;
        const std::int64_t stepBack = a.probed && ! narrow ? std::min (narrowStamp << (lateProbes - 1), a.latest - a.earliest) : 0;
        const std::int64_t bound = a.latest - stepBack;
        recent[(recentHead + recentCount) % recentCapacity] = { seconds (bound), (double) start, stretch, narrow ? 0.0 : 1.0 };
        if (recentCount == recentCapacity)
            recentHead = (recentHead + 1) % recentCapacity;
        else
            ++recentCount;

        if (a.probed && narrow)
            push ({ seconds (a.latest), (double) start, stretch, (double) (a.latest - a.earliest) * 1e-9 });
        addedSinceRefit = true;
        tryStretch ({ seconds (a.latest), (double) start, stretch });

        findRecentFloor();
    }

    bool refitDue (std::int64_t now) const noexcept
    {
        return addedSinceRefit && (! fittedOnce || now - lastRefit >= refitPeriod);
    }

    /** Fits the line to the events in the window, and publishes it through estimate(). */
    void refit() noexcept
    {
        lastRefit = event.latest;
        fittedOnce = true;
        addedSinceRefit = false;
        published = fit();

        if (published.state == VOICEBUS_CLOCK_KNOWN || published.state == VOICEBUS_CLOCK_UNEVEN
            || published.state == VOICEBUS_CLOCK_TOO_SHORT)
        {
            if (std::isfinite (fittedSlope))
                predictionSlope = fittedSlope;
        }

        findRecentFloor();
    }

    /** The last fit's figures. */
    const voicebus_clock& estimate() const noexcept { return published; }

    /** Whether the looks for the next block should begin before it is expected, so that its
        arrival measures the clock: every block while the clock is unknown or its floor thick
        (an uneven sender) or the last probe found its block already there; once it is known
        and thin, the first after probeSpacingSeconds of stream since the last probe. Spaced
        by the stream, not by counting events, so that a host that renders several blocks at
        once is measured as often as one that sends them one by one: every eighth of the
        plug-in's usual 512-sample blocks, every event of a host that renders 8 at a time. */
    bool probeNext() const noexcept
    {
        const bool thin = published.state == VOICEBUS_CLOCK_KNOWN && published.phase_uncertainty_ns <= thinFloorNs;
        return lateProbes > 0 || ! thin || (double) (endUnwrapped - lastProbeIndex) * nominalSlope >= probeSpacingSeconds;
    }

    /** The earliest moment the block that starts at startIndex should land, on the floor of
        the current stretch's latest recentSeconds; nullopt until the stretch has one event.
        It is never earlier than the true floor by more than the rate's error over those
        seconds: looking a little before it finds the block not there yet. */
    std::optional<std::int64_t> expectedAt (std::uint32_t startIndex) const noexcept
    {
        if (! haveRecent)
            return std::nullopt;

        // Further off than an hour from the latest arrival is no prediction: only indices a
        // hostile header made up lie there.
        const double i = (double) (std::int64_t) unwrap (startIndex);
        const double at = recentOffset + predictionSlope * i;
        if (! (std::abs (at - seconds (event.latest)) < 3600.0))
            return std::nullopt;
        return t0 + (std::int64_t) std::llround (at * 1e9);
    }

private:
    struct Point { double t, i; std::uint64_t stretch; double width = 0.0; };
    struct Vertex { double t, i; };
    struct Event { std::uint64_t index = 0; std::int64_t earliest = 0, latest = 0; };

    static voicebus_clock unknown (int state) noexcept
    {
        voicebus_clock c {};
        const double nan = std::numeric_limits<double>::quiet_NaN();
        c.state = state;
        c.samples_per_second = c.drift_ppm = c.uncertainty_ppm = c.phase_uncertainty_ns = nan;
        return c;
    }

    double seconds (std::int64_t ns) const noexcept { return (double) (ns - t0) * 1e-9; }

    std::uint64_t unwrap (std::uint32_t index) const noexcept
    {
        return endUnwrapped + (std::uint64_t) (std::int64_t) (std::int32_t) (index - endIndex);
    }

    void beginStretch() noexcept
    {
        // A stretch under trial that saw another stall is taken for a stretch of its own. The
        // trial is against where the stretch before measured its blocks landing, not against the
        // floor its probes may have stepped back.
        onTrial = haveEvent && (haveMeasuredFloor || haveRecent);
        trialFloor = haveMeasuredFloor ? measuredFloor : recentOffset;
        ++stretch;
        ++stretchesBegun;
    }

    /** A stretch on trial ends when an event lands back on the floor of the one before (the
        host was late once and caught up: the same line goes on), or after trialSeconds of
        events that stayed late (it went on late for good). */
    void tryStretch (const Point& p) noexcept
    {
        if (! onTrial)
            return;

        if (p.t - predictionSlope * p.i - trialFloor < stallSeconds)
        {
            for (std::size_t k = count; k-- > 0 && points[(head + k) % capacity].stretch == stretch;)
                points[(head + k) % capacity].stretch = stretch - 1;
            for (std::size_t k = recentCount; k-- > 0 && recent[(recentHead + k) % recentCapacity].stretch == stretch;)
                recent[(recentHead + k) % recentCapacity].stretch = stretch - 1;
            --stretch;
            --stretchesBegun;
            onTrial = false;
        }
        else if (p.t - trialStart > trialSeconds)
        {
            onTrial = false;
        }
    }

    const Point& at (std::size_t k) const noexcept { return points[(head + k) % capacity]; }

    void push (const Point& p) noexcept
    {
        if (count == capacity)
        {
            head = (head + 1) % capacity;
            --count;
        }

        points[(head + count) % capacity] = p;
        ++count;

        while (count > 1 && p.t - at (0).t > windowSeconds)
        {
            head = (head + 1) % capacity;
            --count;
        }
    }

    // The floor the next block is expected on: the earliest of the stretch's recent events
    // against the rate. Wide stamps count here too: when a block was already there at the look,
    // the look's time still bounds its arrival, and a floor that runs late comes back with it.
    void findRecentFloor() noexcept
    {
        haveRecent = haveMeasuredFloor = false;
        for (std::size_t k = recentCount; k-- > 0;)
        {
            const Point& p = recent[(recentHead + k) % recentCapacity];
            if (p.stretch != stretch || seconds (event.latest) - p.t > recentSeconds)
                break;

            const double offset = p.t - predictionSlope * p.i;
            recentOffset = haveRecent ? std::min (recentOffset, offset) : offset;
            haveRecent = true;

            if (p.width == 0.0)   // stamped narrowly, and not stepped back: where blocks landed
            {
                measuredFloor = haveMeasuredFloor ? std::min (measuredFloor, offset) : offset;
                haveMeasuredFloor = true;
            }
        }

        // While a stretch is on trial the host may yet catch up: looking early on the floor of
        // the stretch before costs looks, looking late would miss the proof.
        if (onTrial)
            recentOffset = haveRecent ? std::min (recentOffset, trialFloor) : trialFloor;
    }

    // Each stretch in the window, as the fit reads it: its sums and its lower hull.
    struct Stretch { double n, sumT, sumI, refT, refI; std::size_t firstVertex, vertices; std::uint64_t id; };

    /** The sum of lateness of every event over the lines of slope b under them. */
    double lateness (const Stretch* stretches, std::size_t n, double b) const noexcept
    {
        double total = 0.0;
        for (std::size_t s = 0; s < n; ++s)
        {
            const Stretch& st = stretches[s];
            double floor = std::numeric_limits<double>::infinity();
            for (std::size_t v = st.firstVertex; v < st.firstVertex + st.vertices; ++v)
                floor = std::min (floor, hull[v].t - b * hull[v].i);
            total += st.sumT - b * st.sumI - st.n * floor;
        }
        return total;
    }

    voicebus_clock fit() noexcept
    {
        if (rate <= 0.0)
            return unknown (VOICEBUS_CLOCK_UNKNOWN_RATE);
        if (count < 2)
            return unknown (haveEvent ? VOICEBUS_CLOCK_TOO_SHORT : VOICEBUS_CLOCK_NO_SENDER);

        // The stretches and their lower hulls, relative to each stretch's first event (small
        // numbers keep the sums exact enough at any age of the stream).
        constexpr std::size_t maxStretches = 256;
        Stretch stretches[maxStretches];
        std::size_t nStretches = 0, vertices = 0;

        for (std::size_t k = 0; k < count; ++k)
        {
            const Point& p = at (k);

            if (nStretches == 0 || stretches[nStretches - 1].id != p.stretch)
            {
                if (nStretches == maxStretches)   // the oldest go: the fit keeps the latest
                {
                    std::copy (stretches + 1, stretches + maxStretches, stretches);
                    --nStretches;
                }
                stretches[nStretches++] = { 0.0, 0.0, 0.0, p.t, p.i, vertices, 0, p.stretch };
            }

            Stretch& st = stretches[nStretches - 1];
            const Vertex v { p.t - st.refT, p.i - st.refI };
            st.n += 1.0;
            st.sumT += v.t;
            st.sumI += v.i;

            // Andrew's monotone chain, lower side; indices only grow within a stretch.
            while (st.vertices >= 2)
            {
                const Vertex& a = hull[st.firstVertex + st.vertices - 2];
                const Vertex& b = hull[st.firstVertex + st.vertices - 1];
                if ((b.i - a.i) * (v.t - a.t) - (b.t - a.t) * (v.i - a.i) > 0.0)
                    break;
                --st.vertices;
            }
            hull[st.firstVertex + st.vertices++] = v;
            vertices = st.firstVertex + st.vertices;
        }

        // Golden section over the slope (seconds per sample).
        const double lowest = nominalSlope / (1.0 + searchPpm * 1e-6), highest = nominalSlope / (1.0 - searchPpm * 1e-6);
        const double golden = 0.5 * (std::sqrt (5.0) - 1.0);
        double lo = lowest, hi = highest;
        double x1 = hi - golden * (hi - lo), x2 = lo + golden * (hi - lo);
        double f1 = lateness (stretches, nStretches, x1), f2 = lateness (stretches, nStretches, x2);

        for (int step = 0; step < 90; ++step)
        {
            if (f1 <= f2)
            {
                hi = x2; x2 = x1; f2 = f1;
                x1 = hi - golden * (hi - lo);
                f1 = lateness (stretches, nStretches, x1);
            }
            else
            {
                lo = x1; x1 = x2; f1 = f2;
                x2 = lo + golden * (hi - lo);
                f2 = lateness (stretches, nStretches, x2);
            }
        }

        const double b = 0.5 * (lo + hi);
        fittedSlope = b;

        // The floor's thickness: the earliest event of every second above the line, and the
        // least-squares spread of those residuals against time, stretch by stretch.
        double sumSquares = 0.0, sxx = 0.0, bins = 0.0, widths = 0.0;
        double firstT = at (0).t, lastT = at (count - 1).t;
        std::size_t s = 0;
        double offset = 0.0;
        double binN = 0.0, binSum = 0.0, binSumSq = 0.0;   // the stretch under way: its bins' times
        long bin = std::numeric_limits<long>::min();
        double binMin = 0.0, binT = 0.0;
        double anchorOffset = 0.0;

        double parameters = 0.0;   // each stretch's phase, and its share in the slope
        const auto closeBin = [&]
        {
            // The second under way holds too few events yet to say how thick the floor is.
            if (bin == std::numeric_limits<long>::min() || (double) bin + 1.0 > lastT)
                return;
            sumSquares += binMin * binMin;
            bins += 1.0;
            binN += 1.0;
            binSum += binT;
            binSumSq += binT * binT;
        };
        const auto closeStretch = [&]
        {
            closeBin();
            if (binN >= 2.0)
                sxx += binSumSq - binSum * binSum / binN;
            parameters += std::min (binN, 2.0);
            binN = binSum = binSumSq = 0.0;
            bin = std::numeric_limits<long>::min();
        };

        bool inStretch = false;
        for (std::size_t k = 0; k < count; ++k)
        {
            const Point& p = at (k);
            if (p.stretch < stretches[0].id)
                continue;   // a stretch the fit let go

            if (! inStretch || p.stretch != at (k - 1).stretch)
            {
                if (inStretch)
                    closeStretch();
                inStretch = true;
                while (stretches[s].id != p.stretch)
                    ++s;
                const Stretch& st = stretches[s];
                double floor = std::numeric_limits<double>::infinity();
                for (std::size_t v = st.firstVertex; v < st.firstVertex + st.vertices; ++v)
                    floor = std::min (floor, hull[v].t - b * hull[v].i);
                offset = st.refT + floor - b * st.refI;   // the line: t = offset + b * i
                anchorOffset = offset;
            }

            const double residual = std::max (0.0, p.t - offset - b * p.i);
            widths += p.width;
            const long pointBin = (long) std::floor (p.t);

            if (pointBin != bin)
            {
                closeBin();
                bin = pointBin;
                binMin = residual;
                binT = p.t;
            }
            else if (residual < binMin)
            {
                binMin = residual;
                binT = p.t;
            }
        }
        closeStretch();

        voicebus_clock c = unknown (VOICEBUS_CLOCK_TOO_SHORT);
        c.span_seconds = lastT - firstT;
        c.stretches = stretchesBegun;

        if (c.span_seconds < minimumSeconds || bins < parameters + minimumFreedom || sxx <= 0.0)
            return c;

        const double margin = (highest - lowest) * 1e-3;
        if (b - lowest < margin || highest - b < margin)
        {
            c.state = VOICEBUS_CLOCK_OUT_OF_RANGE;
            return c;
        }

        // The floor's thickness, and the stamps' own resolution: an arrival is known only to
        // within its stamp, a uniform spread of width w (variance w^2 / 12).
        const double meanWidth = widths / (double) count;
        const double thickness = std::sqrt (sumSquares / (bins - parameters) + meanWidth * meanWidth / 12.0);
        const Point& newest = at (count - 1);
        c.samples_per_second = 1.0 / b;
        c.drift_ppm = (c.samples_per_second / rate - 1.0) * 1e6;
        c.uncertainty_ppm = coverage * thickness / std::sqrt (sxx) * 1e6;
        c.phase_uncertainty_ns = thickness * 1e9;
        c.anchor_index = (std::uint32_t) (firstIndex + (std::uint64_t) newest.i);
        c.anchor_ns = t0 + (std::int64_t) std::llround ((anchorOffset + b * newest.i) * 1e9);
        c.state = c.uncertainty_ppm <= widestUncertaintyPpm ? VOICEBUS_CLOCK_KNOWN : VOICEBUS_CLOCK_UNEVEN;

        if (c.state != VOICEBUS_CLOCK_KNOWN)
            c.samples_per_second = c.drift_ppm = std::numeric_limits<double>::quiet_NaN();
        return c;
    }

    double rate = 0.0, nominalSlope = 0.0, predictionSlope = 0.0, fittedSlope = std::numeric_limits<double>::quiet_NaN();

    std::unique_ptr<Point[]> points;
    std::unique_ptr<Vertex[]> hull;
    std::size_t head = 0, count = 0;

    std::int64_t t0 = 0;                  // the time origin of the points: the first arrival
    std::uint32_t firstIndex = 0;         // their index origin, as the header counts: where it started
    std::uint32_t endIndex = 0;           // where the latest arrival ended, as the header counts
    std::uint64_t endUnwrapped = 0;       // the same, unwrapped

    Event event;
    std::int64_t lastLatest = 0;          // the latest arrival's, whether it began an event or not
    bool haveEvent = false;
    bool onTrial = false;                 // the latest stretch may yet prove the one before going on
    double trialFloor = 0.0, trialStart = 0.0;
    int lateProbes = 0;
    std::uint64_t lastProbeIndex = 0;   // where the last probed event started (unwrapped)
    std::uint64_t stretch = 0, stretchesBegun = 0;

    static constexpr std::size_t recentCapacity = 1024;
    Point recent[recentCapacity];        // every event of the latest seconds; width 1 marks a wide one
    std::size_t recentHead = 0, recentCount = 0;
    bool haveRecent = false, haveMeasuredFloor = false;
    double recentOffset = 0.0, measuredFloor = 0.0;

    std::int64_t lastRefit = 0;
    bool fittedOnce = false, addedSinceRefit = false;
    voicebus_clock published {};
};

} // namespace vellumtone
