// The sender's clock on a simulated timeline: voicesend's host patterns (the same schedules,
// drawn from the same code) publish blocks on a clock that runs fast or slow, a simulated
// reader notices them late by what a quiet or a busy machine adds, and the estimate must find
// the clock the sender was paced by, for every pattern and many seeds.

#include "HostPattern.h"
#include "SenderClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace vellumtone;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;

    struct Machine
    {
        const char* name;
        double wakeMean;      // seconds the reader's look comes after a block, on average
        double spikeChance;   // a look held up further by other work, this often
        double spikeMost;     // by up to this
    };

    constexpr Machine quiet { "quiet", 30e-6, 0.002, 1e-3 };
    constexpr Machine busy { "busy", 300e-6, 0.05, 8e-3 };

    struct Outcome
    {
        voicebus_clock at32 {};
        double worstConfidentError = 0.0;   // the largest error shown as known, in uncertainties
        double worstConfidentPpm = 0.0;
        bool everKnown = false;
    };

    /** A reader's view of a sender paced by pattern at ppm: every block is published a little
        after the host called for it, and looked for as the reader does. Its first look goes a
        little after the block is expected (the clock's floor), or a little before when the
        clock asks for a probe. A block not there yet is looked for every 100 us for 4 ms, then
        every millisecond. Each look may run late by what the machine adds. A block that
        landed before the previous look is seen with it. */
    Outcome run (const std::string& patternText, double ppm, const Machine& machine, std::uint64_t seed,
                 double seconds = 32.0, double slipAt = -1.0)
    {
        HostPattern pattern;
        EXPECT_FALSE (parseHostPattern (patternText, pattern).has_value()) << patternText;
        HostSchedule schedule (pattern, blockSize, rate, ppm, seed);
        std::mt19937_64 rng (seed * 7919 + 1);
        std::exponential_distribution<double> processing (1.0 / 20e-6), wake (1.0 / machine.wakeMean);
        std::uniform_real_distribution<double> unit (0.0, 1.0);

        SenderClock clock;
        clock.restart (rate);

        const std::int64_t origin = 1'000'000'000'000;   // any steady clock's ns
        const auto ns = [&] (double s) { return origin + (std::int64_t) std::llround (s * 1e9); };
        const auto lateLook = [&]
        {
            double late = wake (rng);
            if (unit (rng) < machine.spikeChance)
                late += unit (rng) * machine.spikeMost;
            return late;
        };

        std::uint32_t index = 0xFFFF0000u;   // the header's count wraps on the way
        double lastSeen = -1.0, firstSeen = -1.0, lastPublished = 0.0;
        std::uint32_t pendingStart = index, pendingSamples = 0;
        double pendingEarliest = 0.0;
        bool pendingProbed = false;
        Outcome outcome;

        const auto deliver = [&]
        {
            if (pendingSamples == 0)
                return;
            clock.add ({ ns (pendingEarliest), ns (lastSeen), pendingStart, pendingSamples, pendingProbed });
            if (clock.refitDue (ns (lastSeen)))
            {
                clock.refit();
                const auto& e = clock.estimate();
                if (e.state == VOICEBUS_CLOCK_KNOWN)
                {
                    const double error = std::abs (e.drift_ppm - ppm);
                    outcome.everKnown = true;
                    outcome.worstConfidentPpm = std::max (outcome.worstConfidentPpm, error);
                    outcome.worstConfidentError = std::max (outcome.worstConfidentError, error / std::max (e.uncertainty_ppm, 0.5));
                }
            }
            pendingStart += pendingSamples;
            pendingSamples = 0;
        };

        for (std::int64_t k = 0;; ++k)
        {
            const auto block = schedule.next (blockSize);
            double published = block.due + 10e-6 + processing (rng);
            if (slipAt >= 0.0 && block.due > slipAt)
                published += blockSize / rate;   // the host dropped a block's time for good
            published = std::max (published, lastPublished);   // one block after another
            lastPublished = published;

            if (pendingSamples != 0 && published <= lastSeen)
            {
                pendingSamples += (std::uint32_t) block.size;   // there when that look came
                continue;
            }

            deliver();
            const auto expected = clock.expectedAt (pendingStart);
            const bool probe = clock.probeNext();
            double look = lastSeen;
            if (expected)
                look = std::max (lastSeen, (double) (*expected - origin) * 1e-9 + (probe ? -150e-6 : 100e-6));
            double previous = lastSeen;
            look += lateLook();

            // Finely, then coarsely, until it is there.
            for (double step = 100e-6, since = 0.0; look < published; since += step, step = since < 4e-3 ? 100e-6 : 1e-3)
            {
                previous = look;
                look += step + lateLook() * 0.1;
            }

            pendingEarliest = previous;
            pendingProbed = probe && expected.has_value();
            lastSeen = look;
            pendingSamples = (std::uint32_t) block.size;

            if (firstSeen < 0.0)
                firstSeen = look;
            if (look - firstSeen > seconds)
                break;
        }

        deliver();
        clock.refit();
        outcome.at32 = clock.estimate();
        return outcome;
    }

    const char* const patterns[] = { "steady", "jitter:2", "burst:4", "burst:8", "vary:64-1024", "stall:10:300" };
}

// Every pattern, fast and slow, on a quiet and a busy machine, twenty seeds each: after 32 s
// the clock is known within 5 ppm, and whenever it showed a figure on the way, the figure lay
// within three of its own uncertainties of the truth.
TEST (SenderClock, FindsThePacingClockOfEveryPatternOnEveryMachine)
{
    for (const auto* machine : { &quiet, &busy })
        for (const char* pattern : patterns)
            for (const double ppm : { 200.0, -200.0 })
            {
                double worst = 0.0, worstUncertainty = 0.0, worstConfident = 0.0;
                std::uint64_t mostStretches = 0;
                for (std::uint64_t seed = 1; seed <= 20; ++seed)
                {
                    const auto o = run (pattern, ppm, *machine, seed);
                    const std::string where = std::string (pattern) + " at " + std::to_string ((int) ppm) + " ppm, "
                                            + machine->name + ", seed " + std::to_string (seed);
                    ASSERT_EQ (o.at32.state, VOICEBUS_CLOCK_KNOWN) << where << ": " << voicebus_clock_state_text (o.at32.state);
                    EXPECT_NEAR (o.at32.drift_ppm, ppm, 5.0) << where;
                    EXPECT_LE (o.worstConfidentError, 1.5) << where << ": a figure " << o.worstConfidentPpm << " ppm off was shown";
                    worst = std::max (worst, std::abs (o.at32.drift_ppm - ppm));
                    worstUncertainty = std::max (worstUncertainty, o.at32.uncertainty_ppm);
                    worstConfident = std::max (worstConfident, o.worstConfidentPpm);
                    mostStretches = std::max (mostStretches, o.at32.stretches);
                }
                std::printf ("%-6s %-13s %+4.0f ppm: worst error after 32 s %.2f ppm (uncertainty up to %.2f), on the way %.2f; stretches up to %llu\n",
                             machine->name, pattern, ppm, worst, worstUncertainty, worstConfident, (unsigned long long) mostStretches);
            }
}

// A host that dropped a block's time and goes on late for good starts a stretch of its own; one
// that stalled and then caught up (voicesend's stalls: the blocks due meanwhile come back to
// back) goes on on the same line. Neither bends it.
TEST (SenderClock, AStallOrASlipStartsANewStretchAndLeavesTheRate)
{
    const auto stalls = run ("stall:10:300", 200.0, busy, 3);
    EXPECT_EQ (stalls.at32.stretches, 1u) << "each stall at 10, 20 and 30 s caught up";
    EXPECT_NEAR (stalls.at32.drift_ppm, 200.0, 5.0);

    for (const double slipAt : { 8.0, 16.0, 24.0 })
    {
        const auto slipped = run ("steady", -200.0, quiet, 5, 32.0, slipAt);
        EXPECT_GE (slipped.at32.stretches, 2u) << "slip at " << slipAt << " s";
        EXPECT_NEAR (slipped.at32.drift_ppm, -200.0, 5.0) << "slip at " << slipAt << " s";
    }
}

// Until the arrivals can tell the rate, the clock says why, with every figure NaN.
TEST (SenderClock, SaysWhyItCannotTellTheRateYet)
{
    struct Case { const char* name; double headerRate; double seconds; int state; };
    const Case cases[] = {
        { "nothing arrived", 48000.0, -1.0, VOICEBUS_CLOCK_NO_SENDER },
        { "a rate no host runs at", 5.0, 10.0, VOICEBUS_CLOCK_UNKNOWN_RATE },
        { "three seconds", 48000.0, 3.0, VOICEBUS_CLOCK_TOO_SHORT },
    };

    for (const auto& c : cases)
    {
        SenderClock clock;
        clock.restart (c.headerRate);
        const std::int64_t second = 1'000'000'000;
        std::uint32_t index = 0;
        for (double t = 0.0; t < c.seconds; t += blockSize / 48000.0, index += blockSize)
        {
            const auto at = (std::int64_t) (t * 1e9) + second;
            clock.add ({ at - 50'000, at, index, (std::uint32_t) blockSize, true });
            if (clock.refitDue (at))
                clock.refit();
        }
        clock.refit();

        const auto& e = clock.estimate();
        EXPECT_EQ (e.state, c.state) << c.name << ": " << voicebus_clock_state_text (e.state);
        EXPECT_TRUE (std::isnan (e.drift_ppm) && std::isnan (e.samples_per_second) && std::isnan (e.uncertainty_ppm)) << c.name;
    }
}

// Arrivals on no clock near the header's rate (a sender whose header lies about its rate by
// more than any crystal does) are named as such, not fitted to the search's edge.
TEST (SenderClock, ArrivalsFarFromTheHeadersRateAreOutOfRange)
{
    SenderClock clock;
    clock.restart (48000.0);
    std::uint32_t index = 0;
    for (int k = 0; k < 1000; ++k, index += blockSize)
    {
        const auto at = 1'000'000'000 + (std::int64_t) (k * (blockSize / 44100.0) * 1e9);
        clock.add ({ at - 50'000, at, index, (std::uint32_t) blockSize, true });
    }
    clock.refit();
    EXPECT_EQ (clock.estimate().state, VOICEBUS_CLOCK_OUT_OF_RANGE);
    EXPECT_TRUE (std::isnan (clock.estimate().drift_ppm));
}

// Whatever another process wrote into the header, the clock neither crashes nor shows a
// figure it cannot stand behind: indices that jump anywhere, blocks of any size, stamps of
// any width.
TEST (SenderClock, HostileIndicesNeverShowAFigureOutOfRange)
{
    std::mt19937_64 rng (99);
    for (int trial = 0; trial < 50; ++trial)
    {
        SenderClock clock;
        clock.restart (48000.0);
        std::int64_t now = 5'000'000'000;
        std::uint32_t index = (std::uint32_t) rng();

        for (int k = 0; k < 4000; ++k)
        {
            const std::uint32_t samples = (std::uint32_t) rng() >> (rng() % 32);
            const std::int64_t width = (std::int64_t) (rng() % 2'000'000);
            now += (std::int64_t) (rng() % 20'000'000);
            clock.add ({ now - width, now, index, samples, rng() % 2 == 0 });
            index = rng() % 8 == 0 ? (std::uint32_t) rng() : index + samples;
            if (clock.refitDue (now))
                clock.refit();

            const auto& e = clock.estimate();
            ASSERT_GE (e.state, VOICEBUS_CLOCK_KNOWN);
            ASSERT_LE (e.state, VOICEBUS_CLOCK_OUT_OF_RANGE);
            if (e.state == VOICEBUS_CLOCK_KNOWN)
            {
                ASSERT_LE (std::abs (e.drift_ppm), SenderClock::searchPpm * 1.01);
            }
            if (const auto expected = clock.expectedAt (index))
            {
                ASSERT_LE (std::abs (*expected - now), (std::int64_t) 3600'000'000'000 + 20'000'000) << "a prediction further off than an hour";
            }
        }
    }
}

// The block after a steady sender's last one is expected where it lands: the floor line of
// the last seconds, on the measured rate.
TEST (SenderClock, ExpectsTheNextBlockWhereItLands)
{
    SenderClock clock;
    clock.restart (48000.0);
    const double truePeriod = blockSize / (48000.0 * (1.0 + 150e-6));
    std::uint32_t index = 123;
    std::int64_t at = 0;
    for (int k = 0; k < 3000; ++k, index += blockSize)
    {
        at = 2'000'000'000 + (std::int64_t) std::llround (k * truePeriod * 1e9) + 20'000;
        clock.add ({ at - 80'000, at, index, (std::uint32_t) blockSize, true });
        if (clock.refitDue (at))
            clock.refit();
    }

    const auto expected = clock.expectedAt (index);
    ASSERT_TRUE (expected.has_value());
    const auto truth = 2'000'000'000 + (std::int64_t) std::llround (3000 * truePeriod * 1e9) + 20'000;
    EXPECT_NEAR ((double) (*expected - truth), 0.0, 20'000.0) << "ns";
    EXPECT_NEAR (clock.estimate().drift_ppm, 150.0, 1.0);
}
