// Measuring the sender's clock: the estimator on a simulated timeline (exact truth, any
// length), then the whole chain live: the real plug-in hosted by voicesend in the patterns hosts
// call plug-ins in, on a clock that runs fast or slow, read through the library's C interface on
// a machine whose every core is busy.

#include "DriftEstimator.h"
#include "PrivateShm.h"
#include "Spawn.h"
#include "voicebus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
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

// The reader's own measurement, in real time, judged against the clock the sender was paced by.
// `voicesend --ppm P` runs the host's clock P ppm fast against the machine's steady clock (the
// clock the reader times arrivals on): each block is due at its time on the host's clock
// divided by 1 + P * 1e-6, so the sender's samples come at 48 kHz * (1 + P * 1e-6) and the
// reader must show a drift of +P. Its pattern changes only when the host calls the plug-in,
// never how much audio the host clock carries, so that truth holds for every pattern.
namespace
{
    /** Keeps every core this process may run on (its affinity mask, as taskset sets it) busy,
        one spinning thread each at the process's own priority, until destroyed. */
    class BusyCores
    {
    public:
        BusyCores()
        {
            cpu_set_t allowed;
            CPU_ZERO (&allowed);
            count = ::sched_getaffinity (0, sizeof (allowed), &allowed) == 0 ? CPU_COUNT (&allowed)
                                                                             : (int) std::thread::hardware_concurrency();
            for (int i = 0; i < count; ++i)
                spinners.emplace_back ([this] {
                    while (! stop.load (std::memory_order_relaxed))
                    {
                    }
                });
        }

        ~BusyCores()
        {
            stop = true;
            for (auto& spinner : spinners)
                spinner.join();
        }

        int cores() const { return count; }

    private:
        std::atomic<bool> stop { false };
        int count = 0;
        std::vector<std::thread> spinners;
    };

    std::string contentsOf (const std::string& path)
    {
        std::ifstream in (path);
        return { std::istreambuf_iterator<char> (in), {} };
    }

    /** The drift in `voicebus listen`'s summary line ("..., drift +200.3 ppm, ..."); NaN where
        it shows none ("drift -"). */
    double listenDrift (const std::string& summary)
    {
        const auto at = summary.find (", drift ");
        double ppm = NAN;
        if (at == std::string::npos || std::sscanf (summary.c_str() + at + 8, "%lf ppm", &ppm) != 1)
            return NAN;
        return ppm;
    }

    /** A drift as the tests print it, "NaN" where there is none. */
    std::string ppmText (double ppm)
    {
        char text[32];
        std::snprintf (text, sizeof (text), std::isfinite (ppm) ? "%+.2f" : "NaN", ppm);
        return text;
    }

    constexpr double judgedSeconds = 32.0, listenSeconds = 34.0, tolerancePpm = 5.0;
    constexpr std::uint64_t seed = 1;

    /** One sender clock, in this process's own /dev/shm: voicesend hosts the real plug-in on bus
        A in pattern, its clock ppm fast; a reader opened first reads every block for 32 s after
        the first one lands, and `voicebus listen A --seconds 34` listens beside it from then
        on. Prints the figures; returns what is wrong with them, or nothing. */
    std::string measureClock (const std::string& pattern, double ppm, int busyCores)
    {
        using Clock = std::chrono::steady_clock;
        const char* const bus = "VellumtoneVoiceBus_A";
        voicebus_reader* opened = nullptr;

        if (const int error = voicebus_open_named (bus, 0, &opened); error != VOICEBUS_OK)
            return std::string ("could not open the bus: ") + voicebus_strerror (error);

        const std::unique_ptr<voicebus_reader, void (*) (voicebus_reader*)> reader (opened, voicebus_close);
        const std::string files = "/tmp/vt_live_drift_" + std::to_string (::getpid());
        const std::string sendErr = files + "_send_err", listenOut = files + "_listen_out";

        // It sends on for a while after listen's 34 s have run out, so both end with the
        // sender still there.
        const std::vector<std::string> send = { VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "440", "--seconds", "35.5",
                                                "--bus", "A", "--pattern", pattern, "--ppm", std::to_string ((int) ppm), "--seed", std::to_string (seed) };
        const pid_t sender = spawnProcess (send, "/dev/null", sendErr.c_str());
        if (sender <= 0)
            return "could not start voicesend";

        std::vector<float> scratch (VOICEBUS_RING_SAMPLES);
        const auto giveUp = Clock::now() + std::chrono::seconds (30);

        while (voicebus_wait (reader.get(), 1, 100) <= 0)
            if (Clock::now() > giveUp)
            {
                ::kill (sender, SIGKILL);
                exitCodeOf (sender);
                return "no block within 30 s; voicesend said: " + contentsOf (sendErr);
            }

        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (judgedSeconds));
        const pid_t listener = spawnProcess ({ VT_VOICEBUS, "listen", "A", "--seconds", "34" }, listenOut.c_str(), "/dev/null");

        do
        {
            voicebus_read (reader.get(), scratch.data(), (long) scratch.size());
        } while (Clock::now() < end && voicebus_wait (reader.get(), 1, 100) != VOICEBUS_ERR_INTERRUPTED);

        voicebus_stats stats {};
        voicebus_get_stats (reader.get(), &stats, sizeof (stats));

        const int listenStatus = listener > 0 ? exitCodeOf (listener) : -1;
        const auto summary = contentsOf (listenOut);
        const double listened = listenDrift (summary);
        const int sendStatus = exitCodeOf (sender);
        const auto said = contentsOf (sendErr);
        ::unlink (sendErr.c_str());
        ::unlink (listenOut.c_str());

        std::printf ("voicesend --pattern %s --ppm %d --seed %" PRIu64 ", %d cores busy: after %.0f s the reader shows %s ppm "
                     "(uncertainty %.2f ppm, clock state %d: %s), %" PRIu64 " samples, %" PRIu64 " lost; voicebus listen after %.0f s: %s ppm\n",
                     pattern.c_str(), (int) ppm, seed, busyCores, judgedSeconds, ppmText (stats.drift_ppm).c_str(),
                     stats.drift_uncertainty_ppm, stats.clock_state, voicebus_clock_state_text (stats.clock_state), stats.received,
                     stats.lost, listenSeconds, ppmText (listened).c_str());
        std::fflush (stdout);

        std::string wrong;
        const auto fault = [&wrong] (const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };

        if (! (std::abs (stats.drift_ppm - ppm) <= tolerancePpm))
            fault ("the reader shows " + ppmText (stats.drift_ppm) + " ppm for a sender paced at " + ppmText (ppm) + " ppm");
        // After 32 s every pattern's clock can be told, and the stats say so; no measured
        // rate is exact, so an uncertainty of 0 is no honest one.
        if (stats.clock_state != VOICEBUS_CLOCK_KNOWN || ! (stats.drift_uncertainty_ppm > 0.0))
        {
            char given[200];
            std::snprintf (given, sizeof (given), "the stats give the clock as \"%s\", uncertainty %.2f ppm, with a drift of %s ppm",
                           voicebus_clock_state_text (stats.clock_state), stats.drift_uncertainty_ppm, ppmText (stats.drift_ppm).c_str());
            fault (given);
        }
        if (! (std::abs (listened - ppm) <= tolerancePpm))
            fault ("voicebus listen shows " + ppmText (listened) + " ppm for a sender paced at " + ppmText (ppm) + " ppm: " + summary);
        if (stats.lost != 0)
            fault (std::to_string (stats.lost) + " samples lost");
        if ((double) stats.received < (judgedSeconds - 1.0) * 48000.0)
            fault ("only " + std::to_string (stats.received) + " samples received");
        if (listenStatus != 0)
            fault ("voicebus listen exited " + std::to_string (listenStatus));
        if (sendStatus != 0)
            fault ("voicesend exited " + std::to_string (sendStatus) + ": " + said);

        return wrong.empty() ? wrong : pattern + " at " + ppmText (ppm) + " ppm: " + wrong;
    }
}

struct SenderPattern
{
    const char* name;
    const char* pattern;   // as voicesend --pattern takes it
};

void PrintTo (const SenderPattern& p, std::ostream* os) { *os << p.pattern; }

class LiveDrift : public ::testing::TestWithParam<SenderPattern> {};

// Each pattern at both clocks, the two at once, each in a /dev/shm of its own (both send on bus
// A's real name, which only that namespace sees). The machine is as busy as with one: one
// spinning thread per core the test may use, however many cases run. What a clock's case adds,
// a sender asleep between blocks and two readers asleep between looks, is 3 to 10 % of one core
// (measured alone: voicesend 1 to 2.5 %, each reader 1 to 4 %, vary:64-1024 the costliest), so
// the second case brings no more load than one more reader's share of the spinners' time, and
// each judged stretch sees every core busy, neither more nor less.
TEST_P (LiveDrift, BothClocksShownWithinFivePpmAfterThirtyTwoSecondsWithEveryCoreBusy)
{
    usePrivateSettingsFolder();   // the plug-in hosted by voicesend reads settings.json
    const std::string pattern = GetParam().pattern;
    const BusyCores load;
    std::printf ("every core this test may use (%d) kept busy by a spinning thread at its own priority\n", load.cores());
    std::fflush (stdout);

    const double clocks[] = { 200.0, -200.0 };
    ChildOutcome outcomes[2];
    std::vector<std::thread> cases;

    for (int i = 0; i < 2; ++i)
        cases.emplace_back ([&, i] {
            outcomes[i] = runInPrivateShm ("size=1m,mode=1777", [&] { return measureClock (pattern, clocks[i], load.cores()); },
                                           120.0);
        });

    for (auto& c : cases)
        c.join();

    for (const auto& outcome : outcomes)
    {
        VT_EXPECT_CHILD_OK (outcome);
    }
}

INSTANTIATE_TEST_SUITE_P (Patterns, LiveDrift,
                          ::testing::Values (SenderPattern { "steady", "steady" }, SenderPattern { "jitter2ms", "jitter:2" },
                                             SenderPattern { "burst4", "burst:4" }, SenderPattern { "burst8", "burst:8" },
                                             SenderPattern { "vary64to1024", "vary:64-1024" },
                                             SenderPattern { "stall300msEvery10s", "stall:10:300" }),
                          [] (const auto& testParam) { return std::string (testParam.param.name); });
