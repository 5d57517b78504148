#pragma once

// When the reader looks at a bus, and what each look says about when a block arrived; and the
// sender's clock, which every arrival goes to and which says where the next block can land.
//
// The sender's clock (SenderClock) gives the floor: the earliest moment the next block can
// land. Above the floor, how late a block lands is the sender's own habit (its host's
// scheduling) and ours (waking up), so the first look at a block goes where blocks usually land:
// the floor plus the lateness that landedShare of the blocks are within, a running quantile
// learnt from whether each first look found its block (it moves by latenessStep times
// landedShare when it did not, and by latenessStep times the rest when it did, and so settles
// where landedShare of them do). A block not there yet is looked for every fineStep to the end
// of the fine window, then every coarseStep.
//
// Looking where blocks usually land stamps them widely: the look before saw nothing a whole
// block earlier, and a reader that looks only from where it expects a block sees only the
// blocks that came later than that. The clock asks for a probe every few blocks (and for every
// block while it is unknown or its floor thick): the looks for that block begin `lead` before
// the floor and step finely, so that the block is stamped narrowly and measures the clock. A
// probe costs a look per fineStep that the block lands after the floor; until the clock is
// known (its first 8 s or more) they come at most every second block, which halves what that
// start costs, unless the last one found its block already there (a floor that is late steps
// back at every probe until a block lands after one). Once it is known, as the clock asks.
//
// The first few arrivals after a restart are looked for every coarseStep, whatever the clock
// says: the first is seen by a look after a long sleep and stamped as widely, and a floor
// drawn from it would be late by as much, which the clock then steps back from by doubling
// steps that overshoot as far. A coarse look stamps each within a millisecond.
//
// Each look reads the clock before and after its loads, so an arrival is known to lie between
// the `before` of the last look that saw nothing and the `after` of the look that saw it. A
// preemption anywhere in between only widens that interval; a wide one does not measure.
//
// Pure: every time comes in as an argument (ns on any steady clock), so that tests drive it
// with a clock of their own, preemptions included.

#include "SenderClock.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace vellumtone
{

class ArrivalSchedule
{
public:
    static constexpr std::int64_t fineStep = 100'000;        // looks around a block that is due
    static constexpr std::int64_t lead = 150'000;             // how long before the floor a probe starts
    static constexpr std::int64_t fineWindow = 4'000'000;     // how long after the floor the fine looks go on
    static constexpr std::int64_t coarseStep = 1'000'000;     // a late block, or no floor yet
    static constexpr std::int64_t idleStep = 10'000'000;      // a bus quiet for idleAfter
    static constexpr std::int64_t idleAfter = 1'000'000'000;
    static constexpr std::int64_t longestSleep = 100'000'000;  // the most between two looks, whatever is predicted
    static constexpr std::int64_t widestStamp = SenderClock::narrowStamp;   // wider intervals do not measure
    static constexpr double landedShare = 0.9;               // of the blocks, there at their first look
    static constexpr int firstArrivals = 4;                   // looked for coarsely, whatever the clock says
    static constexpr std::int64_t latenessStep = 40'000;      // how far one first look moves the usual lateness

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
        bool probed = false;                     // its looks began before its floor

        std::int64_t middle() const noexcept { return earliest + (latest - earliest) / 2; }
    };

    /** Forget the sender: a new one, a new header rate or a stream that went back. A rate no
        host runs at is unknown: the clock predicts nothing from it, and the blocks are looked
        for every coarseStep. */
    void restart (const Look& look, double headerRate) noexcept
    {
        senderClock.restart (headerRate);
        last = look;
        lastEmpty = look.before;
        lastArrival = std::numeric_limits<std::int64_t>::min();
        usual = candidate = 0;
        repeats = 0;
        lateness = 0;
        lastProbed = lastProbeLate = false;
        arrivals = 0;
        plan();
    }

    /** Takes one look; returns the arrival it saw, if its words moved. A forward move goes to
        the sender's clock. */
    std::optional<Arrival> observe (const Look& look) noexcept
    {
        if (look.writeIndex == last.writeIndex && look.blockCounter == last.blockCounter)
        {
            lastEmpty = look.before;
            last.before = look.before;
            last.after = look.after;
            return std::nullopt;
        }

        Arrival arrival;
        arrival.earliest = lastEmpty;
        arrival.latest = look.after;
        arrival.step = look.writeIndex - last.writeIndex;
        arrival.oneBlock = look.blockCounter - last.blockCounter == 1;
        arrival.measurable = arrival.latest - arrival.earliest <= widestStamp;
        // A probe's arrival: its looks began before the floor. Stamped widely, it tells the
        // clock that the floor is late only when the probe's first look found it; one that a
        // preemption widened later on tells nothing, and goes as an arrival looked for late.
        arrival.probed = probe && floor && (arrival.measurable || lastEmpty < *floor - lead);
        const bool forward = arrival.step != 0 && arrival.step < 0x80000000u;

        if (arrival.oneBlock && forward)
            learnBlock (arrival.step);

        // The usual lateness, from the blocks looked for where they usually land: a first look
        // that found its block (nothing at or after it saw nothing) was late enough.
        // A first look that found nothing moves it on by no more than the block then proved:
        // it had landed by the look that saw it.
        if (forward && floor && ! probe)
        {
            const bool found = lastEmpty < *floor + lateness;
            lateness = found ? lateness - (std::int64_t) ((1.0 - landedShare) * (double) latenessStep)
                             : std::min (lateness + (std::int64_t) (landedShare * (double) latenessStep), arrival.latest - *floor);
            lateness = std::clamp (lateness, -lead, fineWindow);
        }

        const auto floorWas = floor;
        const auto startedAt = last.writeIndex;

        if (forward)
        {
            arrivals = std::min (arrivals + 1, firstArrivals);
            senderClock.add ({ arrival.earliest, arrival.latest, last.writeIndex, arrival.step, arrival.probed });
            lastProbed = arrival.probed;
            lastProbeLate = arrival.probed && ! arrival.measurable;
        }

        last = look;
        lastEmpty = look.before;
        lastArrival = look.after;
        plan();

        // A floor that rose under the block (the clock learnt it was early) leaves where blocks
        // usually land where it was; one that fell (a block came earlier) takes it along.
        if (const auto floorNow = senderClock.expectedAt (startedAt); floorWas && floorNow && *floorNow > *floorWas)
            lateness = std::max (lateness - (*floorNow - *floorWas), -lead);

        return arrival;
    }

    /** The clock's fit, about every half second (tens of us): the looker calls it when due. */
    bool refitDue (std::int64_t now) const noexcept { return senderClock.refitDue (now); }

    void refit() noexcept
    {
        senderClock.refit();
        plan();
    }

    const SenderClock& clock() const noexcept { return senderClock; }

    /** Every block probed: its looks begin before its floor, so that each is stamped within a
        fine step of its landing, for a reader that times every block (it costs a look per
        fineStep that a block lands after its floor). Kept across restarts. */
    void probeEveryBlock (bool on) noexcept
    {
        everyBlock = on;
        plan();
    }

    bool everyBlockProbed() const noexcept { return everyBlock; }

    /** When to look next, after a look that ended at now. */
    std::int64_t nextLook (std::int64_t now) const noexcept
    {
        if (lastArrival == std::numeric_limits<std::int64_t>::min() || now - lastArrival > idleAfter)
            return now + idleStep;

        if (floor)
        {
            // A block due further off than longestSleep (a long block at a low rate, or a
            // rhythm a hostile header taught) is approached in steps of it: a close and the
            // check for a replaced segment never wait longer on the looks.
            const auto first = probe ? *floor - lead : *floor + lateness;

            if (now < first)
                return std::min (first, now + longestSleep);

            if (now < *floor + fineWindow)
                return now + fineStep;
        }

        return now + coarseStep;
    }

    /** The earliest moment the next block can land (the sender's clock's floor for it), once
        anything arrived from the sender at a rate hosts run at. */
    std::optional<std::int64_t> predictedArrival() const noexcept { return floor; }

    /** Whether the next block is looked for from before its floor, finely. */
    bool probing() const noexcept { return probe && floor.has_value(); }

    /** How late after the floor the first look at a block goes (ns; may be below 0). */
    std::int64_t usualLateness() const noexcept { return lateness; }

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

    /** Where the next block, which starts where the write index stands, can land, and how to
        look for it: asked again whenever the clock learns something. */
    void plan() noexcept
    {
        // A reader that times every block looks finely from its first arrival on: the first
        // seconds are what a resampling bridge locks to.
        floor = arrivals >= firstArrivals || everyBlock ? senderClock.expectedAt (last.writeIndex) : std::nullopt;
        probe = everyBlock
             || (senderClock.probeNext()
                 && (senderClock.estimate().state == VOICEBUS_CLOCK_KNOWN || ! lastProbed || lastProbeLate));
    }

    SenderClock senderClock;
    bool everyBlock = false;
    Look last {};
    std::int64_t lastEmpty = 0;
    std::int64_t lastArrival = std::numeric_limits<std::int64_t>::min();
    std::optional<std::int64_t> floor;
    bool probe = true;
    std::uint32_t usual = 0, candidate = 0, repeats = 0;
    std::int64_t lateness = 0;
    bool lastProbed = false, lastProbeLate = false;
    int arrivals = 0;   // since restart, up to firstArrivals
};

} // namespace vellumtone
