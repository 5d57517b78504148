// Measuring the sender's clock: the estimator on a simulated timeline (exact truth, any
// length), then the real reader against a sender paced by a clock that runs fast or slow.

#include "DriftEstimator.h"
#include "TestBuses.h"
#include "voicebus.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    constexpr double nominalRate = 48000.0;
    constexpr std::uint32_t blockSize = 512;

    /** When block k is published by a sender whose clock runs ppm fast, with the host's
        scheduling jitter (never accumulating) on top. */
    double publishTime (std::uint64_t k, double ppm, double jitter)
    {
        return (double) (k * blockSize) / (nominalRate * (1.0 + ppm * 1e-6)) + jitter;
    }
}

TEST (DriftEstimator, SettlesWithinFivePpmAfterThirtySeconds)
{
    for (const double ppm : { 200.0, -200.0, 0.0, 500.0 })
    {
        DriftEstimator estimator;
        std::mt19937 rng (7);
        std::uniform_real_distribution<double> hostJitter (0.0, 0.003), noticed (0.0, 0.0003);
        const auto blocks = (std::uint64_t) (30.0 * nominalRate / blockSize);

        for (std::uint64_t k = 1; k <= blocks; ++k)
        {
            estimator.add (publishTime (k, ppm, hostJitter (rng)) + noticed (rng), k * blockSize);

            if (k == (std::uint64_t) (1.0 * nominalRate / blockSize))
            {
                EXPECT_TRUE (std::isnan (estimator.driftPpm (nominalRate))) << "known after only a second";
            }
        }

        EXPECT_NEAR (estimator.driftPpm (nominalRate), ppm, 5.0) << ppm;
        estimator.reset();
        EXPECT_TRUE (std::isnan (estimator.driftPpm (nominalRate)));
    }
}

// A loaded machine notices blocks late, and how late changes over the window. Here the last
// ten seconds are busy: half the notices come 1-4 ms late. A fit through every
// arrival tilts by about 50 ppm; the earliest arrivals still carry the clock.
TEST (DriftEstimator, ABusySpellDoesNotTiltTheFit)
{
    for (const double ppm : { 200.0, -200.0 })
    {
        DriftEstimator estimator;
        std::mt19937 rng (3);
        std::uniform_real_distribution<double> hostJitter (0.0, 0.002), noticed (0.0, 0.0003), busyDelay (0.001, 0.004), chance (0.0, 1.0);
        const auto blocks = (std::uint64_t) (30.0 * nominalRate / blockSize);

        for (std::uint64_t k = 1; k <= blocks; ++k)
        {
            const double t = publishTime (k, ppm, hostJitter (rng)) + noticed (rng);
            const bool busy = t > 20.0 && chance (rng) < 0.5;
            estimator.add (t + (busy ? busyDelay (rng) : 0.0), k * blockSize);
        }

        EXPECT_NEAR (estimator.driftPpm (nominalRate), ppm, 5.0) << ppm;
    }
}

// The sender's host dropped a block (its own xrun) or made one up at once after a stall: from
// then on its blocks come a block later or earlier than its clock says. That is no change of
// clock, and the measure must not swing by hundreds of ppm while the step crosses the window
// (it did: 500 to 9,000 ppm). The first row, without a slip, shows what the jitter alone costs.
TEST (DriftEstimator, ASenderThatSlipsByABlockKeepsItsClock)
{
    for (const double slip : { 0.0, 1.0, -1.0, 0.25, 4.0 })
    {
        DriftEstimator estimator;
        std::mt19937 rng (11);
        std::uniform_real_distribution<double> hostJitter (0.0, 0.002), noticed (0.0, 0.0003);
        const double ppm = 150.0, slipAt = 12.0, slipBy = slip * blockSize / nominalRate;
        double worst = 0.0;

        for (std::uint64_t k = 1; k <= (std::uint64_t) (60.0 * nominalRate / blockSize); ++k)
        {
            double t = publishTime (k, ppm, 0.0);
            t += (t > slipAt ? slipBy : 0.0) + hostJitter (rng) + noticed (rng);
            estimator.add (t, k * blockSize);

            if (t > 10.0)
                worst = std::max (worst, std::abs (estimator.driftPpm (nominalRate) - ppm));
        }

        EXPECT_LT (worst, 20.0) << "a slip of " << slip << " block";
        EXPECT_NEAR (estimator.driftPpm (nominalRate), ppm, 5.0) << "a slip of " << slip << " block";
        std::printf ("a slip of %+.2f block at %.0f s: the measure at most %.2f ppm off from 10 s to 60 s, %.2f at 60 s\n", slip, slipAt,
                     worst, estimator.driftPpm (nominalRate) - ppm);
    }
}

TEST (DriftEstimator, KeepsOnlyTheWindow)
{
    DriftEstimator estimator (10.0);

    // 20 s at one clock, then 20 s at another: only the last 10 s count.
    double t = 0.0;
    std::uint64_t index = 0;
    for (int k = 0; k < 4000; ++k, t += 0.01)
        estimator.add (t, index += k < 2000 ? 480 : 481);

    EXPECT_LE (estimator.span(), 10.0);
    EXPECT_NEAR (estimator.samplesPerSecond(), 48100.0, 0.5);
}

// What a reader shows from its first reading on, for starts that a fit through every point
// gets badly wrong: a host that sends its first blocks in a burst (loading, pre-roll), and a
// block slipped between the first two bins. Nothing shown may be that far off: a reading is
// either not there yet (NaN) or within 50 ppm of the truth.
TEST (DriftEstimator, NothingWildIsShownWhileItStarts)
{
    struct Start { const char* name; int burstBlocks; double slipAt; };
    const Start starts[] = {
        { "burst of 40 blocks", 40, -1.0 },
        { "slip between the first bins", 0, 2.5 },
    };

    for (const auto& start : starts)
    {
        DriftEstimator estimator;
        std::mt19937 rng (5);
        std::uniform_real_distribution<double> noticed (0.0, 0.0002);
        double worst = 0.0;

        for (std::uint64_t k = 1; k <= 3000; ++k)
        {
            // The burst's blocks land 1 ms apart; the paced ones follow on the sender's clock.
            double t = k <= (std::uint64_t) start.burstBlocks ? 0.001 * (double) k
                                                               : publishTime (k - (std::uint64_t) start.burstBlocks, 100.0, 0.0) + 0.001 * start.burstBlocks;
            if (start.slipAt > 0.0 && t > start.slipAt)
                t += (double) blockSize / nominalRate;   // one block late from then on

            estimator.add (t + noticed (rng), k * blockSize);
            if (const double ppm = estimator.driftPpm (nominalRate); std::isfinite (ppm))
                worst = std::max (worst, std::abs (ppm - 100.0));
        }

        EXPECT_LT (worst, 50.0) << start.name;
        EXPECT_NEAR (estimator.driftPpm (nominalRate), 100.0, 5.0) << start.name;
    }
}

// The reader's own measurement, in real time: a sender thread paced by a clock that runs ppm
// fast or slow, with 0-2 ms of scheduling jitter on each block.
class LiveDrift : public ::testing::TestWithParam<double> {};

TEST_P (LiveDrift, ShownWithinFivePpmAfterThirtySeconds)
{
    const double ppm = GetParam();
    ScopedBusNames names;
    VoiceBus sender { names.prefix };
    ASSERT_TRUE (sender.open (0));

    voicebus_reader* reader = nullptr;
    ASSERT_EQ (voicebus_open_named (names.name (0).c_str(), 0, &reader), VOICEBUS_OK);

    // The truth is the clock the sender really kept: its pacing asks for ppm, and the moments
    // it actually published (which a loaded machine delays) are recorded as it goes.
    std::atomic<bool> stop { false };
    std::vector<std::pair<double, double>> published;   // (seconds, samples written)
    published.reserve (8192);

    std::thread paced ([&] {
        std::mt19937 rng (11);
        std::uniform_real_distribution<double> jitter (0.0, 0.002);
        std::vector<float> block (blockSize, 0.25f);
        const auto start = std::chrono::steady_clock::now();

        for (std::uint64_t k = 1; ! stop.load(); ++k)
        {
            std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                       std::chrono::duration<double> (publishTime (k, ppm, jitter (rng)))));
            sender.writeBlock (block.data(), (int) blockSize, nominalRate);
            published.emplace_back (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(),
                                    (double) (k * blockSize));
        }
    });

    std::vector<float> scratch (kVoiceBusRingSize);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (32);

    while (std::chrono::steady_clock::now() < end)
        if (voicebus_wait (reader, 4096, 500) > 0)
            voicebus_read (reader, scratch.data(), (long) scratch.size());

    voicebus_stats stats {};
    voicebus_get_stats (reader, &stats, sizeof (stats));
    stop = true;
    paced.join();
    voicebus_close (reader);

    // The same 30 s window the reader fits, from exact publish times.
    DriftEstimator truth;
    for (const auto& [t, count] : published)
        truth.add (t, (std::uint64_t) count);
    const double truePpm = truth.driftPpm (nominalRate);

    std::printf ("sender clock asked %+.0f ppm, kept %+.2f ppm: the reader shows %+.2f ppm after 32 s\n", ppm, truePpm, stats.drift_ppm);
    EXPECT_NEAR (stats.drift_ppm, truePpm, 5.0);
    EXPECT_NEAR (truePpm, ppm, 50.0) << "the pacing itself went astray";
    EXPECT_EQ (stats.lost, 0u);
    EXPECT_EQ (stats.sample_rate, nominalRate);
}

INSTANTIATE_TEST_SUITE_P (Clocks, LiveDrift, ::testing::Values (200.0, -200.0),
                          [] (const auto& testParam) { return testParam.param > 0 ? std::string ("fast200ppm") : std::string ("slow200ppm"); });
