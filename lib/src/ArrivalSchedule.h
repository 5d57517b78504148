#pragma once

// When the watcher looks at a bus, and what each look says about when a block arrived.
//
// A sender publishes a block every `usual block` samples of its own clock, so block k lands at
// about offset + index_k / rate. The offset is the lower envelope of the arrivals seen (each
// arrival is only ever late: the sender's host, our own wake-up), and the rate is the header's,
// corrected by the measured drift once there is one. The watcher sleeps once, to just before
// the predicted moment, and then looks every fineStep until the block is there; a block that is
// later than the fine window is looked for every coarseStep.
//
// Each look reads the clock before and after its loads, so an arrival is known to lie between
// the `before` of the last look that saw nothing and the `after` of the look that saw it. A
// preemption anywhere in between only widens that interval; a wide one is not used to measure.
//
// Pure: every time comes in as an argument (ns on any steady clock), so that tests drive it
// with a clock of their own, preemptions included.

#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace vellumtone
{

class ArrivalSchedule
{
public:
    static constexpr std::int64_t fineStep = 100'000;        // looks around a predicted block
    static constexpr std::int64_t lead = 150'000;             // how long before it they start
    static constexpr std::int64_t fineWindow = 4'000'000;     // how long after it they go on
    static constexpr std::int64_t coarseStep = 1'000'000;     // a late block, or no prediction yet
    static constexpr std::int64_t idleStep = 10'000'000;      // a bus quiet for idleAfter
    static constexpr std::int64_t idleAfter = 1'000'000'000;
    static constexpr std::int64_t longestSleep = 100'000'000;  // the most between two looks, whatever is predicted
    static constexpr std::int64_t widestStamp = 2 * fineStep + 100'000;   // wider intervals do not measure
    static constexpr std::int64_t envelopeRise = 20;         // ns per ms the envelope may rise (20 ppm)

    struct Look
    {
        std::int64_t before = 0, after = 0;   // the clock read just before and just after the loads
        std::uint32_t writeIndex = 0;
        std::uint64_t blockCounter = 0;
    };

    struct Arrival
    {
        std::int64_t earliest = 0, latest = 0;   // when the block landed lies in between
        std::uint32_t step = 0;                  // samples it added
        bool oneBlock = false;                   // blockCounter moved by exactly one with it
        bool measurable = false;                 // the interval is narrow enough to measure by

        std::int64_t middle() const noexcept { return earliest + (latest - earliest) / 2; }
    };

    /** Forget the sender: a new one, a new rate or a stream that went back. */
    void restart (const Look& look) noexcept
    {
        last = look;
        lastEmpty = look.before;
        lastArrival = std::numeric_limits<std::int64_t>::min();
        haveEnvelope = false;
        usual = candidate = 0;
        repeats = 0;
        groupSize = 0;
    }

    /** Samples per second the sender's blocks arrive at: the header's rate. Set before
        restart(), which forgets the line drawn at the rate before. A rate no host runs at is
        unknown: nothing is predicted from it, and the blocks are looked for every coarseStep. */
    void setRate (double samplesPerSecond) noexcept
    {
        rate = knownSampleRate (samplesPerSecond);
        nsPerSample = rate > 0.0 ? 1e9 / rate : 0.0;
    }

    /** Takes one look; returns the arrival it saw, if its words moved. */
    std::optional<Arrival> observe (const Look& look) noexcept
    {
        if (look.writeIndex == last.writeIndex && look.blockCounter == last.blockCounter)
        {
            lastEmpty = look.before;
            last.before = look.before;
            last.after = look.after;
            return std::nullopt;
        }

        const auto expected = predictedArrival();
        Arrival arrival;
        arrival.earliest = lastEmpty;
        arrival.latest = look.after;
        arrival.step = look.writeIndex - last.writeIndex;
        arrival.oneBlock = look.blockCounter - last.blockCounter == 1;
        arrival.measurable = arrival.latest - arrival.earliest <= widestStamp;

        if (arrival.oneBlock && arrival.step != 0 && arrival.step < 0x80000000u)
            learnBlock (arrival.step);

        if (rate > 0.0 && arrival.step < 0x80000000u)
        {
            // Already there at the first look after sleeping to just before its moment: the
            // line is late, and a line that is late never sees a block land inside its fine
            // window again. It moves to the middle of what is known, halving the error each
            // time until a block lands inside the window.
            if (expected && ! arrival.measurable && look.before < *expected - lead + fineStep)
                haveEnvelope = false;

            learnOffset (arrival, look.writeIndex);
        }

        last = look;
        lastEmpty = look.before;
        lastArrival = look.after;
        return arrival;
    }

    /** When to look next, after a look that ended at now. */
    std::int64_t nextLook (std::int64_t now) const noexcept
    {
        if (lastArrival == std::numeric_limits<std::int64_t>::min() || now - lastArrival > idleAfter)
            return now + idleStep;

        if (const auto expected = predictedArrival())
        {
            // A block predicted further off than longestSleep (a long block at a low rate, or
            // a rhythm a hostile header taught) is approached in steps of it: a close and the
            // check for a replaced segment never wait longer on the watcher.
            if (now < *expected - lead)
                return std::min (*expected - lead, now + longestSleep);

            if (now < *expected + fineWindow)
                return now + fineStep;
        }

        return now + coarseStep;
    }

    /** When the next block should land, once the sender's rhythm is known. */
    std::optional<std::int64_t> predictedArrival() const noexcept
    {
        if (! haveEnvelope || usual == 0 || rate <= 0.0)
            return std::nullopt;

        return envelope + static_cast<std::int64_t> (static_cast<double> (static_cast<std::uint32_t> (last.writeIndex - envelopeIndex) + usual) * nsPerSample);
    }

    /** The sender's usual block in samples; 0 until it has been seen twice in a row. */
    std::uint32_t usualBlock() const noexcept { return usual; }

private:
    void learnBlock (std::uint32_t step) noexcept
    {
        if (step == candidate)
        {
            if (++repeats >= 2)
                usual = step;
        }
        else
        {
            candidate = step;
            repeats = 1;
        }
    }

    // The envelope is kept as one point (time, index) of the earliest-arrival line. A narrowly
    // stamped arrival on or below the line moves it there; the line may rise by envelopeRise,
    // so that a rate a little off does not leave it behind. A sender that slipped for good (its
    // host stalled, and it never caught up) arrives late from then on: when a whole group of
    // arrivals was later than the lead, the line moves up to the earliest of them; should that
    // overshoot, the next block is already there when the watcher wakes, which pulls it back.
    void learnOffset (const Arrival& arrival, std::uint32_t index) noexcept
    {
        const auto anchor = [&] (std::int64_t at)
        {
            envelope = at;
            envelopeIndex = index;
            envelopeSetAt = at;
            haveEnvelope = true;
        };

        if (! haveEnvelope)
        {
            anchor (arrival.middle());
            groupSize = 0;
            return;
        }

        const auto onLine = envelope + static_cast<std::int64_t> (static_cast<double> (static_cast<std::uint32_t> (index - envelopeIndex)) * nsPerSample);
        const auto allowed = onLine + (arrival.middle() - envelopeSetAt) / 1'000'000 * envelopeRise;

        if (arrival.measurable && arrival.middle() <= allowed)
        {
            anchor (arrival.middle());
            groupSize = 0;
            return;
        }

        // What the group proves: a narrow stamp's middle, or a wide one's early end (the block
        // had certainly not landed before it).
        const auto lateness = (arrival.measurable ? arrival.middle() : arrival.earliest) - onLine;
        groupEarliest = groupSize == 0 ? lateness : std::min (groupEarliest, lateness);

        if (++groupSize == slipGroup)
        {
            if (groupEarliest > lead)
                anchor (onLine + groupEarliest);   // the point's index is `index`: its line moved up
            groupSize = 0;
        }
    }

    static constexpr int slipGroup = 16;

    Look last {};
    std::int64_t lastEmpty = 0;
    std::int64_t lastArrival = std::numeric_limits<std::int64_t>::min();
    double rate = 0.0, nsPerSample = 0.0;
    bool haveEnvelope = false;
    std::int64_t envelope = 0, envelopeSetAt = 0;
    std::uint32_t envelopeIndex = 0;
    std::uint32_t usual = 0, candidate = 0, repeats = 0;
    int groupSize = 0;
    std::int64_t groupEarliest = 0;
};

} // namespace vellumtone
