// The bridge's engine on a simulated timeline: a sender whose clock runs fast or slow pushes
// blocks with scheduling jitter, an output asks for periods at its own rate, and the truth of
// both clocks is known exactly. Seconds of audio take milliseconds, so the long cases are cheap.

#include "SineFit.h"
#include "bridge/BridgeEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    struct Scenario
    {
        double senderRate = 48000.0, outputRate = 48000.0, senderPpm = 0.0;
        std::uint32_t senderBlock = 512, period = 256;
        double toneHz = 1000.0, targetMs = 20.0;
        double pauseFrom = -1.0, pauseTo = -1.0;   // seconds in which the sender sends nothing
        double xrunAt = -1.0;                      // an xrun of the output at this second:
        std::uint32_t missedPeriods = 0;           // periods it lost (frames and time went on),
        double lateBy = 0.0;                       // or seconds it ran late, then caught up,
        double reanchorBy = 0.0;                   // and starts its periods this much later from then on
        double stormFrom = -1.0, stormTo = -1.0;   // re-anchored by 0.2-3 ms every 0.1-0.5 s in between
        double feedLateFrom = -1.0, feedLateFor = 0.0;   // blocks due in this stretch arrive this much late:
        double feedLateBy = 0.0;                         // the feeding thread is held up for a while
    };

    /** Runs the scenario for `seconds`, recording the output and the engine's status at every
        period. */
    struct Simulation
    {
        explicit Simulation (const Scenario& s) : sc (s), engine (s.outputRate)
        {
            engine.setSenderRate (sc.senderRate);
            engine.setTargetFill (sc.targetMs * 1e-3);
        }

        void run (double seconds)
        {
            std::mt19937 rng (5);
            std::uniform_real_distribution<double> jitter (0.0, 0.002), wake (0.0, 0.0005);
            std::vector<float> block (sc.senderBlock), period (sc.period);
            const double senderClock = sc.senderRate * (1.0 + sc.senderPpm * 1e-6);   // samples per true second

            while (now < seconds)
            {
                double nextBlock = (double) (sent + sc.senderBlock) / senderClock + nextJitter;
                if (nextBlock >= sc.feedLateFrom && nextBlock < sc.feedLateFrom + sc.feedLateFor)
                    nextBlock += sc.feedLateBy;
                const double periodStart = (double) periods * sc.period / sc.outputRate;
                const bool inXrun = ! xrunDone && sc.xrunAt >= 0.0 && periodStart >= sc.xrunAt;

                if (inXrun && sc.missedPeriods > 0)
                {
                    // The device played on without us: time and frames advanced, nothing was
                    // asked of the engine (what the device played is silence here).
                    output.insert (output.end(), (size_t) sc.missedPeriods * sc.period, 0.0f);
                    statuses.insert (statuses.end(), sc.missedPeriods, statuses.back());
                    periods += sc.missedPeriods;
                    xrunDone = true;
                    continue;
                }

                // The output's thread wakes up to 0.5 ms after its period starts. A late output
                // is asked for its periods later still, then catches up; a re-anchored one
                // starts every period later from the xrun on (the device lost that time).
                if (sc.stormFrom >= 0.0 && periodStart >= nextStorm && periodStart < sc.stormTo)
                {
                    if (nextStorm < 0.0)
                        nextStorm = sc.stormFrom;
                    else
                        stormOffset += std::uniform_real_distribution<double> (0.0002, 0.003) (rng);
                    nextStorm += std::uniform_real_distribution<double> (0.1, 0.5) (rng);
                }

                const double deviceOffset = stormOffset + (sc.xrunAt >= 0.0 && periodStart >= sc.xrunAt ? sc.reanchorBy : 0.0);
                const double nextPeriod = periodStart + deviceOffset + wakeLateness
                                        + (inXrun && periodStart < sc.xrunAt + sc.lateBy ? sc.lateBy : 0.0);
                if (inXrun && periodStart >= sc.xrunAt + sc.lateBy)
                    xrunDone = true;

                if (nextBlock <= nextPeriod)
                {
                    now = nextBlock;
                    const bool paused = now >= sc.pauseFrom && now < sc.pauseTo;

                    for (std::uint32_t i = 0; i < sc.senderBlock; ++i)
                        block[i] = (float) (0.5 * std::sin (2.0 * M_PI * sc.toneHz * (double) (sent + i) / sc.senderRate));

                    if (! paused)
                        engine.push (block.data(), sc.senderBlock, micros());

                    sent += sc.senderBlock;   // a paused sender's clock runs on
                    nextJitter = jitter (rng);
                }
                else
                {
                    now = nextPeriod;
                    engine.process (period.data(), sc.period, micros(), periods * sc.period);
                    wakeLateness = wake (rng);
                    output.insert (output.end(), period.begin(), period.end());
                    statuses.push_back (engine.status());
                    ++periods;
                }
            }
        }

        std::uint64_t micros() const { return (std::uint64_t) (now * 1e6); }
        double timeOfPeriod (size_t k) const { return (double) k * sc.period / sc.outputRate; }

        /** Output samples from t0 to t1 (seconds). */
        std::vector<float> outputBetween (double t0, double t1) const
        {
            const auto a = (size_t) (t0 * sc.outputRate), b = std::min (output.size(), (size_t) (t1 * sc.outputRate));
            return { output.begin() + (long) a, output.begin() + (long) b };
        }

        Scenario sc;
        BridgeEngine engine;
        double now = 0.0, nextJitter = 0.0, wakeLateness = 0.0, stormOffset = 0.0, nextStorm = -1.0;
        bool xrunDone = false;
        std::uint64_t sent = 0, periods = 0;
        std::vector<float> output;
        std::vector<BridgeEngine::Status> statuses;
    };

    /** The first time from which the engine stays locked to the end (or -1). */
    double lockedFrom (const Simulation& sim, double after = 0.0)
    {
        double since = -1.0;
        for (size_t k = 0; k < sim.statuses.size(); ++k)
        {
            const double t = sim.timeOfPeriod (k);
            if (t < after)
                continue;
            if (! sim.statuses[k].locked)
                since = -1.0;
            else if (since < 0.0)
                since = t;
        }
        return since;
    }
}

class BridgeTone : public ::testing::TestWithParam<Scenario> {};

TEST_P (BridgeTone, CleanOnPitchWithTheFillHeld)
{
    Simulation sim (GetParam());
    sim.run (60.0);
    const auto& sc = sim.sc;

    const double lock = lockedFrom (sim);
    ASSERT_GE (lock, 0.0) << "never locked";
    EXPECT_LT (lock, 20.0);

    // From lock on: the fill within 1 ms of its target, no underrun, no overflow.
    const auto atLock = sim.statuses[(size_t) (lock * sc.outputRate / sc.period)];
    double worstFill = 0.0;
    for (size_t k = (size_t) (lock * sc.outputRate / sc.period) + 1; k < sim.statuses.size(); ++k)
        worstFill = std::max (worstFill, std::abs (sim.statuses[k].fillMs - sc.targetMs));
    EXPECT_LE (worstFill, 1.0);
    EXPECT_EQ (sim.statuses.back().underruns, atLock.underruns);
    EXPECT_EQ (sim.statuses.back().overflows, 0u);

    // The drift the bridge learned is the sender's clock against the output's.
    EXPECT_NEAR (sim.statuses.back().driftPpm, sc.senderPpm, 10.0);

    // The tone: at the sender's real frequency (its clock may run fast or slow), clean.
    // Early (right after lock, while the clock fits still move) and late.
    std::printf ("%.0f -> %.0f Hz, sender %+.0f ppm: locked after %.2f s, fill within %.3f ms, drift shown %+.2f ppm, THD+N",
                 sc.senderRate, sc.outputRate, sc.senderPpm, lock, worstFill, sim.statuses.back().driftPpm);

    for (const double from : { 19.5, 55.0 })
    {
        const auto fit = fitSine (sim.outputBetween (from, from + 0.5), sc.toneHz * (1.0 + sc.senderPpm * 1e-6) / sc.outputRate);
        EXPECT_NEAR (fit.frequency * sc.outputRate, sc.toneHz * (1.0 + sc.senderPpm * 1e-6), 0.01) << from;
        EXPECT_NEAR (fit.amplitude, 0.5, 0.01) << from;
        EXPECT_LT (fit.thdPlusNoiseDb(), -90.0) << from;
        std::printf (" %.1f dB at %.0f s", fit.thdPlusNoiseDb(), from);
    }

    // Every half second from 20 s on, not only two: a ratio that bends by more than a fraction
    // of a ppm per second anywhere is heard as a chirp. The simulated machine never stalls, so
    // it is held 5 dB inside what a live run must meet.
    const auto [worst, worstAt, windows, over90] = scanWindows (sim.output, sc.toneHz * (1.0 + sc.senderPpm * 1e-6) / sc.outputRate,
                                                                (size_t) (20.0 * sc.outputRate), sim.output.size(),
                                                                (size_t) (0.5 * sc.outputRate), (size_t) (0.25 * sc.outputRate));
    EXPECT_LT (worst.thdPlusNoiseDb(), -95.0) << "at " << (double) worstAt / sc.outputRate << " s";
    std::printf ("; worst half second from 20 s %.1f dB at %.2f s\n", worst.thdPlusNoiseDb(), (double) worstAt / sc.outputRate);
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeTone, ::testing::Values (
    Scenario { 48000.0, 48000.0, 0.0 },
    Scenario { 44100.0, 48000.0, 0.0, 441 },
    Scenario { 48000.0, 48000.0, 500.0 },
    Scenario { 48000.0, 48000.0, -500.0 },
    Scenario { 44100.0, 48000.0, 200.0, 1024, 128, 1000.0, 30.0 },    // a large sender block wants more buffer
    Scenario { 8000.0, 48000.0, 0.0, 80, 256, 1000.0, 20.5 }),       // a period holds fewer input samples than output frames
    [] (const auto& testParam) {
        const auto& s = testParam.param;
        return std::to_string ((int) s.senderRate) + "to" + std::to_string ((int) s.outputRate) + "_"
             + (s.senderPpm < 0 ? "slow" : "fast") + std::to_string ((int) std::abs (s.senderPpm)) + "ppm_block"
             + std::to_string (s.senderBlock) + "_period" + std::to_string (s.period);
    });

TEST (BridgeEvents, SenderStopsThenSilenceThenLocksAgainWithinTwoSeconds)
{
    Scenario sc;
    sc.senderPpm = 300.0;
    sc.pauseFrom = 20.0;
    sc.pauseTo = 25.0;
    Simulation sim (sc);
    sim.run (40.0);

    // Silence while stopped: exact zeros, never a repeated buffer.
    const auto stopped = sim.outputBetween (20.1, 25.0);
    EXPECT_TRUE (std::all_of (stopped.begin(), stopped.end(), [] (float x) { return x == 0.0f; }));

    const double relock = lockedFrom (sim, 25.0);
    ASSERT_GE (relock, 0.0);
    EXPECT_LT (relock - 25.0, 2.0) << "locked again " << relock - 25.0 << " s after the sender resumed";
    const auto fit = fitSine (sim.outputBetween (30.0, 30.5), 1000.0 * (1.0 + 300e-6) / 48000.0);
    // The tone is back; the loop is still pulling the fill onto its target (a few tens of ppm
    // off for some seconds), so its frequency is checked coarsely here.
    EXPECT_NEAR (fit.amplitude, 0.5, 0.01) << "the tone is back";
    EXPECT_NEAR (fit.frequency * 48000.0, 1000.3, 0.5);
    std::printf ("sender paused 5 s: locked again %.2f s after it resumed; THD+N 5 s later %.1f dB\n", relock - 25.0, fit.thdPlusNoiseDb());
}

TEST (BridgeEvents, ANewSenderRateIsTakenUpAndARelockDropsTheBacklog)
{
    Scenario sc;
    Simulation sim (sc);
    sim.run (10.0);
    ASSERT_TRUE (sim.statuses.back().locked);

    // The sender switches to 44.1 kHz (its header says so; the feeder tells the engine).
    sim.sc.senderRate = 44100.0;
    sim.sc.senderBlock = 441;
    sim.sent = (std::uint64_t) (sim.now * 44100.0);
    sim.engine.setSenderRate (44100.0);
    sim.run (30.0);
    EXPECT_EQ (sim.statuses.back().senderRate, 44100.0);
    EXPECT_NEAR (sim.statuses.back().ratio, 48000.0 / 44100.0, 1e-4);
    EXPECT_GE (lockedFrom (sim, 10.0), 0.0);
    sim.engine.collectGarbage();

    // A relock (lost samples upstream) keeps the stream going and the fill on target.
    sim.engine.requestRelock();
    sim.run (45.0);
    EXPECT_GE (lockedFrom (sim, 30.0), 0.0);
    EXPECT_NEAR (sim.statuses.back().fillMs, sc.targetMs, 1.0);
}

TEST (BridgeEvents, ABlockTheSenderNeverSentCostsARefillOrTwo)
{
    // The sender's host dropped one block (an xrun of its own): its clock went on, its stream
    // is a block behind the line through its earlier blocks. The output runs dry (the gap
    // looks like a stalled feeding thread at first, so perhaps twice), fills up again from what
    // has really arrived, and goes on; it must not trust the old line and run dry again and
    // again (it did ~200 times).
    Scenario sc;
    sc.senderPpm = 100.0;
    sc.pauseFrom = 30.0;
    sc.pauseTo = 30.0 + 512 / 48000.0;
    Simulation sim (sc);
    sim.run (60.0);

    const auto& before = sim.statuses[(size_t) (29.0 * 48000 / 256)];
    const double back = lockedFrom (sim, 30.0);
    const auto runsDry = sim.statuses.back().underruns - before.underruns;
    EXPECT_LE (runsDry, 2u);
    ASSERT_GE (back, 0.0);
    EXPECT_LT (back - 30.0, 2.0);
    const auto fit = fitSine (sim.outputBetween (40.0, 40.5), 1000.0 * (1.0 + 100e-6) / 48000.0);
    EXPECT_LT (fit.thdPlusNoiseDb(), -90.0);
    EXPECT_NEAR (sim.statuses.back().driftPpm, 100.0, 3.0);
    std::printf ("a block never sent at 30 s: %llu underruns, locked again %.2f s later, THD+N 10 s later %.1f dB\n",
                 (unsigned long long) runsDry, back - 30.0, fit.thdPlusNoiseDb());
}

// An xrun either costs periods (the device went on; what they would have played is skipped, so
// the stream stays on target without starting over), or makes the device start its periods
// later from then on (its server re-anchored it: that time is skipped too), or only makes the
// output late (it catches up; the stream goes on untouched). None is a reason to refill.
struct XrunCase { const char* name; std::uint32_t missedPeriods; double lateBy, reanchorBy = 0.0; bool storm = false; };

class BridgeXrun : public ::testing::TestWithParam<XrunCase> {};

TEST_P (BridgeXrun, TheStreamGoesOnOnTarget)
{
    Scenario sc;
    sc.senderPpm = 200.0;
    sc.xrunAt = 30.0;   // well locked: the tone is clean to -100 dB by then
    sc.missedPeriods = GetParam().missedPeriods;
    sc.lateBy = GetParam().lateBy;
    sc.reanchorBy = GetParam().reanchorBy;
    if (GetParam().storm)
    {
        sc.stormFrom = 30.0;
        sc.stormTo = 33.0;
    }
    Simulation sim (sc);
    sim.run (40.0);

    const auto& before = sim.statuses[(size_t) (29.0 * 48000 / 256)];
    const auto& after = sim.statuses.back();
    EXPECT_EQ (after.relocks, before.relocks) << "no refill";
    EXPECT_EQ (after.underruns, before.underruns);
    // The sender's line through blocks with up to 2 ms of jitter is good to a ppm or two at 40 s.
    EXPECT_NEAR (after.driftPpm, 200.0, 3.0) << "the output's clock measured across the xrun";

    EXPECT_TRUE (after.locked);
    EXPECT_NEAR (after.fillMs, sc.targetMs, 1.0);

    // Before and after the xrun: one tone, continuing in phase where the device did not miss
    // anything, and clean a few seconds on.
    const auto fit = fitSine (sim.outputBetween (35.0, 35.5), 1000.0 * (1.0 + 200e-6) / 48000.0);
    EXPECT_LT (fit.thdPlusNoiseDb(), -90.0);

    // And every half second from 2 s after it (or after the storm) to the end: what the xrun
    // left off target is mended without a chirp.
    const double settledFrom = (GetParam().storm ? sc.stormTo : sc.xrunAt) + 2.0;
    const auto [worst, worstAt, windows, over90] = scanWindows (sim.output, 1000.0 * (1.0 + 200e-6) / 48000.0,
                                                                (size_t) (settledFrom * 48000.0), sim.output.size(), 24000, 12000);
    EXPECT_LT (worst.thdPlusNoiseDb(), -90.0) << "at " << (double) worstAt / 48000.0 << " s";

    if (sc.missedPeriods == 0 && sc.reanchorBy == 0.0 && ! GetParam().storm)
    {
        const auto across = fitSine (sim.outputBetween (29.75, 30.25 + sc.lateBy), 1000.0 * (1.0 + 200e-6) / 48000.0);
        EXPECT_LT (across.thdPlusNoiseDb(), -90.0) << "the late periods carry the stream without a seam";
    }

    std::printf ("%s: fill %.3f ms after, THD+N %.1f dB 5 s later, worst half second from %.0f s %.1f dB\n", GetParam().name,
                 after.fillMs, fit.thdPlusNoiseDb(), settledFrom, worst.thdPlusNoiseDb());
}

INSTANTIATE_TEST_SUITE_P (Xruns, BridgeXrun, ::testing::Values (
    XrunCase { "missed4periods", 4, 0.0 },
    XrunCase { "missed40periods", 40, 0.0 },
    XrunCase { "late30ms", 0, 0.03 },
    // JACK's own reaction to a late cycle: its frame count jumps by the whole periods that
    // passed, and its timeline re-anchors on the late start (a remainder of up to a period).
    XrunCase { "late30msReanchored", 5, 0.0, 0.030 - 5 * 256 / 48000.0 },
    XrunCase { "late1msReanchored", 0, 0.0, 0.001 },
    // A busy machine: a dozen re-anchorings in three seconds. The clock must come through it.
    XrunCase { "storm", 0, 0.0, 0.0, true }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

// The thread that feeds the buffer is held up for a while (a busy machine): every block comes
// milliseconds late, then on time again. The output runs dry at first, and the refill can only
// go by the late blocks; when they are on time again, the buffer holds what the lateness held
// back. That is skipped in one jump: drained through the ratio it kept the fill 2.5-6.7 ms off
// its target for many seconds and chirped the tone down to -65 dB.
struct LateFeedCase { const char* name; double lateBy, lateFor, ppm; };

class BridgeLateFeed : public ::testing::TestWithParam<LateFeedCase> {};

TEST_P (BridgeLateFeed, TheExcessIsSkippedOnceAndTheToneStaysClean)
{
    const auto c = GetParam();
    Scenario sc;
    sc.senderPpm = c.ppm;
    sc.feedLateFrom = 30.0;
    sc.feedLateFor = c.lateFor;
    sc.feedLateBy = c.lateBy;
    Simulation sim (sc);
    sim.run (50.0);

    const auto& before = sim.statuses[(size_t) (29.0 * 48000 / 256)];
    const auto& after = sim.statuses.back();
    const double settled = sc.feedLateFrom + sc.feedLateFor + 1.0;
    double worstFill = 0.0;
    for (size_t k = (size_t) (settled * 48000 / 256); k < sim.statuses.size(); ++k)
        worstFill = std::max (worstFill, std::abs (sim.statuses[k].fillMs - sc.targetMs));

    const double hz = 1000.0 * (1.0 + c.ppm * 1e-6) / 48000.0;
    const auto [worst, worstAt, windows, over90] = scanWindows (sim.output, hz, (size_t) (settled * 48000), sim.output.size(), 24000, 12000);
    std::printf ("%s: %llu underruns, %llu skips, fill within %.2f ms from 1 s after, worst half second %.1f dB\n", c.name,
                 (unsigned long long) (after.underruns - before.underruns), (unsigned long long) (after.skips - before.skips),
                 worstFill, worst.thdPlusNoiseDb());

    EXPECT_LE (after.underruns - before.underruns, 2u);
    EXPECT_LE (after.skips - before.skips, 1u) << "one jump, not a few";
    EXPECT_LT (worstFill, 0.5);
    EXPECT_LT (worst.thdPlusNoiseDb(), -95.0) << "at " << (double) worstAt / 48000.0 << " s";
    EXPECT_TRUE (after.locked);
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeLateFeed, ::testing::Values (
    LateFeedCase { "by5msFor100msSlow500", 0.005, 0.1, -500.0 },
    LateFeedCase { "by8msFor400ms", 0.008, 0.4, 0.0 },
    LateFeedCase { "by12msFor1600msFast500", 0.012, 1.6, 500.0 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });
