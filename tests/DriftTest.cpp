// Measuring the sender's clock live, the whole chain: the real plug-in hosted by voicesend in the
// patterns hosts call plug-ins in, on a clock that runs fast or slow, read through the library's
// C interface on a machine whose every core is busy. The estimator alone, on a simulated
// timeline, is sender_clock_tests.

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
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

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
// a sender asleep between blocks and two readers asleep between looks, is a few percent of one
// core (docs/reliability.md), so the second case brings no more load than one more reader's
// share of the spinners' time, and each judged stretch sees every core busy, neither more nor
// less.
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
