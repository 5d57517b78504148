// The reader's looks on a clock of the test's own: the real schedule (when to look) with the
// sender's clock it feeds, against a simulated sender and a simulated machine that wakes the
// looker late and preempts it between reading the clock and loading the words. What it must
// give: blocks noticed within a millisecond, few looks per block, and a drift within 5 ppm
// after 30 s, in every one of 20 runs.

#include "ArrivalSchedule.h"
#include "HeaderRates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

using namespace vellumtone;

namespace
{
    constexpr double nominalRate = 48000.0;
    constexpr std::uint32_t blockSize = 512;

    struct Machine
    {
        const char* name;
        double ppm;                  // the sender's clock against its header's rate
        double senderLateMean;       // its host's scheduling delay per block, mean (s)
        double wakeLateMean;         // our wake-ups' delay, mean (s)
        double preemptChance;        // a look preempted between its clock read and its loads (or after)
        double preemptMax;           // for up to this long (s)
    };

    struct Outcome
    {
        double driftPpm = std::nan ("");
        double p99NoticeUs = 0.0;
        double looksPerBlock = 0.0;
        double settledLooksPerBlock = 0.0;   // from settleSeconds on: once the schedule knows the sender
        double settledNarrowShare = 0.0;     // of the arrivals from then on, those stamped narrowly
    };

    constexpr double settleSeconds = 5.0;

    // One run of `seconds` on the machine given; seed picks its randomness.
    Outcome simulate (const Machine& m, unsigned seed, double seconds, bool everyBlock = false)
    {
        std::mt19937_64 rng (seed);
        std::exponential_distribution<double> senderLate (1.0 / m.senderLateMean), wakeLate (1.0 / m.wakeLateMean);
        std::uniform_real_distribution<double> chance (0.0, 1.0), preempt (0.0, m.preemptMax);
        const double trueRate = nominalRate * (1.0 + m.ppm * 1e-6);
        const auto ns = [] (double s) { return (std::int64_t) std::llround (s * 1e9); };

        // Block k is published at publishAt[k]; never before the previous one.
        const auto blocks = (std::size_t) (seconds * trueRate / blockSize) + 2;
        std::vector<std::int64_t> publishAt (blocks);
        for (std::size_t k = 1; k < blocks; ++k)
            publishAt[k] = std::max (publishAt[k - 1], ns (1.0 + (double) (k * blockSize) / trueRate + senderLate (rng)));

        const auto publishedBy = [&] (std::int64_t t) {
            return (std::size_t) (std::upper_bound (publishAt.begin() + 1, publishAt.end(), t) - (publishAt.begin() + 1));
        };

        ArrivalSchedule schedule;
        schedule.probeEveryBlock (everyBlock);
        std::vector<double> noticeUs;
        std::size_t looks = 0, settledArrivals = 0, settledNarrow = 0;

        const auto lookAt = [&] (std::int64_t t) {
            ArrivalSchedule::Look l;
            l.before = t;
            const std::int64_t load = t + (chance (rng) < m.preemptChance ? ns (preempt (rng)) : 2'000);
            const auto k = publishedBy (load);
            l.writeIndex = (std::uint32_t) (k * blockSize);
            l.blockCounter = k;
            l.after = load + (chance (rng) < m.preemptChance ? ns (preempt (rng)) : 2'000);
            ++looks;
            return l;
        };

        std::int64_t t = ns (0.5);
        schedule.restart (lookAt (t), nominalRate);
        std::size_t seen = 0, looksSettled = 0, seenSettled = 0;

        while (t < ns (1.0 + seconds))
        {
            if (t >= ns (1.0 + settleSeconds) && looksSettled == 0)
            {
                looksSettled = looks;
                seenSettled = seen;
            }

            const auto l = lookAt (t);

            if (const auto arrived = schedule.observe (l))
            {
                for (std::size_t k = seen + 1; k <= l.blockCounter; ++k)
                    noticeUs.push_back ((double) (l.after - publishAt[k]) * 1e-3);
                seen = l.blockCounter;

                if (looksSettled != 0)
                {
                    ++settledArrivals;
                    settledNarrow += arrived->measurable ? 1u : 0u;
                }

                if (schedule.refitDue (l.after))
                    schedule.refit();
            }

            t = std::max (schedule.nextLook (l.after), l.after) + ns (wakeLate (rng));
        }

        Outcome o;
        schedule.refit();
        o.driftPpm = schedule.clock().estimate().drift_ppm;
        o.p99NoticeUs = noticeUs.empty() ? 1e9 : noticeUs[(std::size_t) (0.99 * (double) (noticeUs.size() - 1))];
        o.looksPerBlock = (double) looks / (double) std::max<std::size_t> (seen, 1);
        o.settledLooksPerBlock = looksSettled == 0 ? 1e9 : (double) (looks - looksSettled) / (double) std::max<std::size_t> (seen - seenSettled, 1);
        o.settledNarrowShare = (double) settledNarrow / (double) std::max<std::size_t> (settledArrivals, 1);
        return o;
    }

    const Machine machines[] = {
        { "quiet", 0.0, 30e-6, 20e-6, 0.0, 0.0 },
        { "quiet, fast clock", 200.0, 30e-6, 20e-6, 0.0, 0.0 },
        { "quiet, slow clock", -350.0, 30e-6, 20e-6, 0.0, 0.0 },
        // Both cores busy: the sender's host and our wake-ups are late more often, and one look in
        // ten is preempted for up to 3 ms between its clock read and its loads, or after them.
        { "busy", 0.0, 300e-6, 150e-6, 0.10, 3e-3 },
        { "busy, fast clock", 120.0, 300e-6, 150e-6, 0.10, 3e-3 },
    };
} // namespace

class ArrivalScheduleOn : public ::testing::TestWithParam<Machine> {};

TEST_P (ArrivalScheduleOn, MeasuresTheClockWithinFivePpmInTwentyRunsOutOfTwenty)
{
    const auto& m = GetParam();
    int within = 0;
    double worst = 0.0;

    for (unsigned seed = 1; seed <= 20; ++seed)
    {
        const auto o = simulate (m, seed, 30.0);
        const double error = std::abs (o.driftPpm - m.ppm);
        worst = std::isfinite (error) ? std::max (worst, error) : INFINITY;
        within += error <= 5.0 ? 1 : 0;
    }

    EXPECT_EQ (within, 20) << m.name << ": worst error " << worst << " ppm";
}

TEST_P (ArrivalScheduleOn, NoticesBlocksSoonWithFewLooks)
{
    const auto& m = GetParam();
    const auto o = simulate (m, 99, 20.0);

    // The machine's own lateness comes on top of the schedule's; only the quiet one can be held
    // to the delivery goal.
    if (m.preemptChance == 0.0)
    {
        EXPECT_LT (o.p99NoticeUs, 500.0) << m.name;
    }
    EXPECT_LT (o.looksPerBlock, 8.0) << m.name;
    std::printf ("[ schedule ] %s: p99 %.0f us, %.2f looks per block (%.2f once settled)\n", m.name, o.p99NoticeUs, o.looksPerBlock,
                 o.settledLooksPerBlock);
}

// A steady sender on a quiet machine: the first look goes where its blocks usually land, so a
// block takes about one look, and the probes that keep the floor measured (one block in
// eight, a few looks each) and the blocks a first look missed leave it at most 1.5, with
// the notice still within 250 us for 99 blocks in 100. Twenty seeds, each held to it.
TEST (ArrivalSchedule, ASteadySenderTakesAtMostOneAndAHalfLooksPerBlock)
{
    const Machine steady[] = { machines[0], machines[1] };   // quiet, at 0 and +200 ppm: the sender's clock the header's or near it

    for (const auto& m : steady)
        for (unsigned seed = 1; seed <= 20; ++seed)
        {
            const auto o = simulate (m, seed, 30.0);
            EXPECT_LE (o.settledLooksPerBlock, 1.5) << m.name << ", seed " << seed;
            EXPECT_LE (o.p99NoticeUs, 250.0) << m.name << ", seed " << seed;
        }
}

// A reader that times every block (the bridge opens with VOICEBUS_OPEN_EVERY_BLOCK_TIMED) has
// every block stamped within a fine step of its landing; one that does not, only its probes and
// the blocks its first look missed.
TEST (ArrivalSchedule, EveryBlockTimedStampsEveryBlockNarrowly)
{
    for (const auto& m : { machines[0], machines[2] })
        for (unsigned seed = 1; seed <= 5; ++seed)
        {
            const auto timed = simulate (m, seed, 20.0, true), usual = simulate (m, seed, 20.0, false);
            EXPECT_GE (timed.settledNarrowShare, 0.95) << m.name << ", seed " << seed;
            EXPECT_LT (usual.settledNarrowShare, 0.5) << m.name << ", seed " << seed;
            EXPECT_LE (timed.p99NoticeUs, 250.0) << m.name << ", seed " << seed;
        }
}

INSTANTIATE_TEST_SUITE_P (Machines, ArrivalScheduleOn, ::testing::ValuesIn (machines),
                          [] (const auto& tested) {
                              std::string name = tested.param.name;
                              std::replace_if (name.begin(), name.end(), [] (char c) { return ! std::isalnum ((unsigned char) c); }, '_');
                              return name;
                          });

// The schedule's own rules, one look at a time.
TEST (ArrivalSchedule, LearnsTheBlockOnlyFromSingleBlockSteps)
{
    ArrivalSchedule s;
    ArrivalSchedule::Look l { 0, 1000, 0, 0 };
    s.restart (l, 48000.0);

    const auto step = [&] (std::uint32_t samples, std::uint64_t blocks) {
        l.before += 10'000'000;
        l.after = l.before + 1000;
        l.writeIndex += samples;
        l.blockCounter += blocks;
        return s.observe (l);
    };

    step (512, 1);
    EXPECT_EQ (s.usualBlock(), 0u) << "one step is not yet a rhythm";
    step (512, 1);
    EXPECT_EQ (s.usualBlock(), 512u);
    step (16000, 3);   // three blocks seen as one, or a hostile jump
    step (16000, 3);
    EXPECT_EQ (s.usualBlock(), 512u);
    const auto arrived = step (480, 1);
    ASSERT_TRUE (arrived.has_value());
    EXPECT_TRUE (arrived->oneBlock);
}

TEST (ArrivalSchedule, AnArrivalStampIsTheIntervalBetweenTheLooks)
{
    ArrivalSchedule s;
    s.restart ({ 0, 10, 0, 0 }, 48000.0);
    EXPECT_FALSE (s.observe ({ 100'000, 100'010, 0, 0 }).has_value());

    // The clock was read before a preemption, the loads came 3 ms later: the block may have
    // landed any time in between, and the interval is too wide to measure by.
    const auto wide = s.observe ({ 200'000, 3'200'000, 512, 1 });
    ASSERT_TRUE (wide.has_value());
    EXPECT_EQ (wide->earliest, 100'000);
    EXPECT_EQ (wide->latest, 3'200'000);
    EXPECT_FALSE (wide->measurable);

    EXPECT_FALSE (s.observe ({ 3'300'000, 3'300'010, 512, 1 }).has_value());
    const auto narrow = s.observe ({ 3'400'000, 3'400'010, 1024, 2 });
    ASSERT_TRUE (narrow.has_value());
    EXPECT_EQ (narrow->earliest, 3'300'000);
    EXPECT_EQ (narrow->latest, 3'400'010);
    EXPECT_TRUE (narrow->measurable);
}

namespace
{
    /** One block of `step` samples, `period` after the last look: seen by a look 0.1 ms after
        one that saw nothing (a narrow stamp, as the watcher's fine looks give). */
    std::optional<ArrivalSchedule::Arrival> nextBlockSeenNarrowly (ArrivalSchedule& s, ArrivalSchedule::Look& l,
                                                                   std::int64_t period, std::uint32_t step)
    {
        l.before += period - 100'000;
        l.after = l.before + 1'000;
        EXPECT_FALSE (s.observe (l).has_value());

        l.before += 100'000;
        l.after = l.before + 1'000;
        l.writeIndex += step;
        ++l.blockCounter;
        return s.observe (l);
    }
} // namespace

// Blocks of 256 samples, at the header's rate where a host could run at it and at 48 kHz
// where not, each seen narrowly. A rate no host runs at predicts nothing: the watcher looks
// every coarse step and still takes every block. A real one predicts the next block a block on.
TEST (ArrivalSchedule, PredictsOnlyFromARateAHostRunsAt)
{
    constexpr std::uint32_t block = 256;

    for (const auto& c : test::headerRates)
    {
        SCOPED_TRACE (c.name);
        const double pace = c.known ? c.rate : 48000.0;
        const auto period = (std::int64_t) ((double) block / pace * 1e9);
        ArrivalSchedule s;
        ArrivalSchedule::Look l { 1'000'000'000, 1'000'001'000, 0, 0 };
        s.restart (l, c.rate);

        for (int k = 0; k < 40; ++k)
        {
            ASSERT_TRUE (nextBlockSeenNarrowly (s, l, period, block).has_value()) << "block " << k;
            EXPECT_GT (s.nextLook (l.after), l.after);
        }

        EXPECT_EQ (s.usualBlock(), block);
        const auto predicted = s.predictedArrival();
        ASSERT_EQ (predicted.has_value(), c.known);
        if (c.known)
            EXPECT_NEAR ((double) (*predicted - l.after), (double) period, 200'000.0);
        else
            EXPECT_EQ (s.nextLook (l.after), l.after + ArrivalSchedule::coarseStep);
    }
}

// The watcher sleeps until just before the predicted block, but never for longer than
// longestSleep: a close waits for its sleep to end. A real long block (32768 samples at 1 kHz,
// 33 s) and a rhythm a hostile header taught (steps of 2^31 - 1 samples, one block each) alike.
TEST (ArrivalSchedule, NoPredictionPutsTheWatcherToSleepForLong)
{
    for (const std::uint32_t step : { 32768u, 0x7fffffffu })
    {
        SCOPED_TRACE (step);
        ArrivalSchedule s;
        ArrivalSchedule::Look l { 1'000'000'000, 1'000'001'000, 0, 0 };
        s.restart (l, 1000.0);

        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE (nextBlockSeenNarrowly (s, l, 100'000'000, step).has_value());

        ASSERT_EQ (s.usualBlock(), step);
        if (s.predictedArrival())   // the hostile rhythm's next block lies too far off to be predicted at all
        {
            EXPECT_GT (*s.predictedArrival() - l.after, ArrivalSchedule::longestSleep);
        }
        const auto next = s.nextLook (l.after);
        EXPECT_GT (next, l.after);
        EXPECT_LE (next - l.after, ArrivalSchedule::longestSleep);
    }
}
