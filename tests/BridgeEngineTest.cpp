// The bridge's engine on a simulated timeline: a sender whose clock runs fast or slow pushes
// blocks with scheduling jitter, an output asks for periods at its own rate, and the truth of
// both clocks is known exactly. Minutes of audio take seconds, so the long cases are cheap.

#include "SineFit.h"
#include "bridge/BridgeEngine.h"
#include "bridge/InputQueue.h"
#include "bridge/RateLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    struct Scenario
    {
        const char* name = "";
        double senderRate = 48000.0, outputRate = 48000.0, senderPpm = 0.0;
        std::uint32_t senderBlock = 512, period = 256;
        double targetMs = 20.0;
        double busyUntil = -1.0;                   // till then, half the blocks and wake-ups come 1-4 ms later still
        double biasPpm = 0.0, biasUntil = -1.0;    // till then, blocks land later and later (a clock fit tilted by
                                                   // biasPpm), then on time again
        double stormFrom = -1.0, stormTo = -1.0;   // the output re-anchored by 0.2-3 ms every 0.1-0.5 s in between
        double pauseFrom = -1.0, pauseTo = -1.0;   // the sender sends nothing (its clock runs on)
        std::vector<std::pair<double, std::uint32_t>> periodChanges;   // (from, period)
        bool framesJumpAtPeriodChange = false;     // the frame count jumps by the new period then, as
                                                   // PipeWire's does, though no time went by
        bool earlyCycleAtLargerPeriod = false;     // the cycle after the first of a larger period comes
                                                   // when the old period would have ended, as PipeWire's
                                                   // driver does: the device runs that far ahead from then on
        double slewPpm = 0.0, slewFrom = -1.0, slewTo = -1.0;        // the system clock slewed (NTP) in between
        double xrunAt = -1.0;                      // an xrun of the output at this second:
        std::uint32_t missedPeriods = 0;           // periods it lost (frames and time went on),
        double lateBy = 0.0;                       // or seconds it ran late, then caught up,
        double reanchorBy = 0.0;                   // and starts its periods this much later from then on
        double stalledFor = 0.0;                   // the whole machine stood still this long at the xrun:
                                                   // the blocks due meanwhile land when it goes on
        double feedLateFrom = -1.0, feedLateFor = 0.0, feedLateBy = 0.0;   // blocks due then land this much late
        double dropBlockAt = -1.0;                 // the sender's host drops one block here
        double blockSpread = 0.0003;               // each block lands up to this much late
        unsigned seed = 5;                         // of the lateness drawn
    };

    /** One period as the test keeps it. */
    struct Sample
    {
        double t;                 // true time of the period's start
        double fillErrorMs;       // the engine's fill less its target
        double correctionPpm;     // the ratio's correction as applied
        BridgeEngine::Status status;
    };

    /** Runs a scenario, handing every period's output to a listener, and keeping the statuses. */
    struct Simulation
    {
        explicit Simulation (const Scenario& s) : sc (s), engine (s.outputRate)
        {
            engine.setSenderRate (sc.senderRate);
            engine.setTargetFill (sc.targetMs * 1e-3);
            period = largestPeriod = sc.period;
        }

        /** What the system's clock reads at true time t: slewed in its window. */
        double stamp (double t) const
        {
            const double slewed = std::clamp (t, sc.slewFrom, sc.slewTo) - sc.slewFrom;
            return 1000.0 + t + (sc.slewFrom >= 0.0 ? sc.slewPpm * 1e-6 * slewed : 0.0);
        }

        double busyDelay (double t)
        {
            return t < sc.busyUntil && unit (rng) < 0.5 ? 0.001 + 0.003 * unit (rng) : 0.0;
        }

        void run (double seconds, const std::function<void (const float*, std::uint32_t)>& listen = {})
        {
            std::vector<float> block (sc.senderBlock), out (16384);
            const double senderClock = sc.senderRate * (1.0 + sc.senderPpm * 1e-6);   // samples per true second

            while (now < seconds)
            {
                const double due = (double) (sent + sc.senderBlock) / senderClock;
                double nextBlock = due + nextBlockDelay;
                if (due >= sc.feedLateFrom && due < sc.feedLateFrom + sc.feedLateFor)
                    nextBlock += sc.feedLateBy;
                if (due < sc.biasUntil)
                    nextBlock += sc.biasPpm * 1e-6 * due;
                if (due >= sc.xrunAt && due < sc.xrunAt + sc.stalledFor)
                    nextBlock = std::max (nextBlock, sc.xrunAt + sc.stalledFor + 0.0003 * unit (rng));

                // A new period, and the target `voicebus bridge` sets for it: a block and the
                // largest period seen, and 5 ms (its room at real-time priority).
                for (const auto& [from, p] : sc.periodChanges)
                    if (periodStart() >= from && p != period && ! periodChanged[from])
                    {
                        if (sc.framesJumpAtPeriodChange)
                            frameOffset += p;
                        if (sc.earlyCycleAtLargerPeriod && p > period)
                            earlyPending = (double) (p - period) / sc.outputRate;
                        period = p;
                        periodChanged[from] = true;
                        largestPeriod = std::max (largestPeriod, p);
                        engine.setTargetFill (std::max (sc.targetMs * 1e-3, sc.senderBlock / sc.senderRate + largestPeriod / sc.outputRate + 0.005));
                    }

                const bool inXrun = ! xrunDone && sc.xrunAt >= 0.0 && periodStart() >= sc.xrunAt;

                if (inXrun && sc.missedPeriods > 0)
                {
                    // The device played on without us: time and frames advanced, nothing was
                    // asked of the engine (what the device played is silence here).
                    for (std::uint32_t k = 0; k < sc.missedPeriods; ++k)
                    {
                        std::fill (out.begin(), out.begin() + period, 0.0f);
                        if (listen)
                            listen (out.data(), period);
                        frame += period;
                    }
                    xrunDone = true;
                    continue;
                }

                if (sc.stormFrom >= 0.0 && periodStart() >= nextStorm && periodStart() < sc.stormTo)
                {
                    if (nextStorm < 0.0)
                        nextStorm = sc.stormFrom;
                    else
                        stormOffset += std::uniform_real_distribution<double> (0.0002, 0.003) (rng);
                    nextStorm += std::uniform_real_distribution<double> (0.1, 0.5) (rng);
                }

                const double deviceOffset = stormOffset + (sc.xrunAt >= 0.0 && periodStart() >= sc.xrunAt ? sc.reanchorBy : 0.0);
                const double nextPeriod = periodStart() + deviceOffset - pulledAhead + wakeLateness
                                        + (inXrun && periodStart() < sc.xrunAt + sc.lateBy ? sc.lateBy : 0.0);
                if (inXrun && periodStart() >= sc.xrunAt + sc.lateBy)
                    xrunDone = true;

                if (nextBlock <= nextPeriod)
                {
                    now = nextBlock;
                    const bool paused = due >= sc.pauseFrom && due < sc.pauseTo;
                    const bool dropped = sc.dropBlockAt >= 0.0 && due >= sc.dropBlockAt && ! blockDropped;

                    for (std::uint32_t i = 0; i < sc.senderBlock; ++i)
                        block[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) (sent + i) / sc.senderRate));

                    if (dropped)
                        blockDropped = true;
                    else if (! paused)
                        engine.push (block.data(), sc.senderBlock, micros (now));

                    if (! dropped)
                        sent += sc.senderBlock;   // a paused sender's clock runs on; a dropped block never was
                    else
                        droppedSamples += sc.senderBlock;

                    nextBlockDelay = sc.blockSpread * unit (rng) + busyDelay (now);
                }
                else
                {
                    now = nextPeriod;
                    // jackd after a stall: reports the xrun, numbers the first period one period
                    // early, and repeats that count at the next.
                    std::uint64_t reported = frame + frameOffset;
                    if (sc.stalledFor > 0.0 && sc.xrunAt >= 0.0 && periodStart() >= sc.xrunAt && stallSeen < 2)
                    {
                        if (stallSeen == 0)
                            engine.outputXrun();
                        reported += stallSeen == 0 ? period : 0;
                        ++stallSeen;
                    }
                    engine.process (out.data(), period, micros (now), reported);
                    const auto s = engine.status();
                    samples.push_back ({ periodStart(), s.fillMs - s.targetMs, (s.outputRate / (s.senderRate * s.ratio) - 1.0) * 1e6, s });
                    if (listen)
                        listen (out.data(), period);
                    frame += period;
                    pulledAhead += std::exchange (earlyPending, 0.0);
                    wakeLateness = 0.0005 * unit (rng) + busyDelay (now);
                }
            }
        }

        double periodStart() const { return (double) frame / sc.outputRate; }
        std::uint64_t micros (double t) const { return (std::uint64_t) (stamp (t) * 1e6); }

        /** The clocks' true difference, as the correction it needs (ppm). The dropped block
            moves the stream, not the clock. */
        double trueCorrectionPpm() const { return sc.senderPpm; }

        Scenario sc;
        BridgeEngine engine;
        std::mt19937 rng { sc.seed };
        std::uniform_real_distribution<double> unit { 0.0, 1.0 };
        std::uint32_t period = 256, largestPeriod = 0;
        std::map<double, bool> periodChanged;
        double now = 0.0, nextBlockDelay = 0.0, wakeLateness = 0.0, stormOffset = 0.0, nextStorm = -1.0;
        double earlyPending = 0.0, pulledAhead = 0.0;
        bool xrunDone = false, blockDropped = false;
        int stallSeen = 0;
        std::uint64_t sent = 0, frame = 0, droppedSamples = 0, frameOffset = 0;
        std::vector<Sample> samples;
    };

    /** Half-second windows of the output, each fitted with the tone's frequency found within
        200 ppm of where it should be (the pitch is judged from the ratio). */
    struct ToneJudge
    {
        ToneJudge (double outputRate, double hz) : rate (outputRate), frequency (hz / outputRate), window ((size_t) (0.5 * outputRate)) {}

        void operator() (const float* x, std::uint32_t n)
        {
            buffer.insert (buffer.end(), x, x + n);

            while (buffer.size() >= window)
            {
                const std::vector<float> w (buffer.begin(), buffer.begin() + (long) window);
                const auto fit = bestFitIn (w, frequency * (1.0 - 2e-4), frequency * (1.0 + 2e-4), 30);
                results.push_back ({ (double) done / rate, fit.thdPlusNoiseDb(), fit.amplitude });
                buffer.erase (buffer.begin(), buffer.begin() + (long) window);
                done += window;
            }
        }

        struct Window { double t, thdDb, amplitude; };

        const double rate, frequency;
        const size_t window;
        std::vector<float> buffer;
        size_t done = 0;
        std::vector<Window> results;
    };

    /** Times in which a case's forced event may show: from each event to 10 s after it. A
        clock fit tilted on purpose hands the narrow loop a ratio error no measure showed; it
        walks it off in four of its time constants (160 s), bending faster than the steady
        state does (by Kp times the error), with the fill held within its band. */
    struct Forced
    {
        std::vector<std::pair<double, double>> spans;
        bool covers (double t) const
        {
            return std::any_of (spans.begin(), spans.end(), [t] (const auto& s) { return t >= s.first - 0.5 && t < s.second + 10.0; });
        }
    };

    Forced forcedSpans (const Scenario& sc)
    {
        Forced f;
        const auto add = [&f] (double from, double to) { if (from >= 0.0) f.spans.push_back ({ from, to }); };
        if (sc.biasUntil >= 0.0)
            add (0.0, sc.biasUntil + 4.0 / RateLoop::narrowOmega);
        add (sc.stormFrom, sc.stormTo);
        add (sc.pauseFrom, sc.pauseTo);
        for (const auto& [from, p] : sc.periodChanges)
            add (from, from);
        add (sc.xrunAt, sc.xrunAt + sc.lateBy);
        add (sc.feedLateFrom, sc.feedLateFrom + sc.feedLateFor);
        add (sc.dropBlockAt, sc.dropBlockAt);
        return f;
    }

    std::uint64_t events (const BridgeEngine::Status& s) { return s.underruns + s.skips + s.inserts + s.refills; }

    /** The engine's status at the first period from time t on. */
    const BridgeEngine::Status& statusAt (const Simulation& sim, double t)
    {
        return std::find_if (sim.samples.begin(), sim.samples.end(), [t] (const Sample& s) { return s.t >= t; })->status;
    }

    /** The largest step between samples of x from `from` to `to`. */
    float largestStep (const std::vector<float>& x, size_t from, size_t to)
    {
        float largest = 0.0f;
        for (size_t i = std::max<size_t> (from, 1); i < std::min (to, x.size()); ++i)
            largest = std::max (largest, std::abs (x[i] - x[i - 1]));
        return largest;
    }

    const float toneStep = (float) (2.0 * M_PI * 1000.0 / 48000.0 * 0.5);   // a 1 kHz sine at half scale, at 48 kHz
}

//==============================================================================
// Fifteen minutes of each case, judged against the truth: no event the case does not force,
// the ratio within 5 ppm of the clocks' true difference from 3 minutes on and within 1 ppm from
// 10 minutes on, the fill within 2 ms of its target, the ratio bending by less than 1 ppm a
// second, and every half second of the tone at -90 dB THD+N or better, all outside the ten
// seconds after a forced event.

struct LongCase
{
    Scenario scenario;
    std::uint64_t allowedEvents;   // beyond the first fill
};

class BridgeLong : public ::testing::TestWithParam<LongCase> {};

TEST_P (BridgeLong, HoldsPitchFillAndToneForFifteenMinutes)
{
    const auto& sc = GetParam().scenario;
    Simulation sim (sc);
    ToneJudge tone (sc.outputRate, 1000.0 * (1.0 + sc.senderPpm * 1e-6));
    const double seconds = 900.0;
    sim.run (seconds, std::ref (tone));
    const auto forced = forcedSpans (sc);

    // Lock: from when the engine reports locked for good, outside forced spans.
    double lock = -1.0;
    for (const auto& s : sim.samples)
        if (! s.status.locked && ! forced.covers (s.t))
            lock = -1.0;
        else if (lock < 0.0 && s.status.locked)
            lock = s.t;
    ASSERT_GE (lock, 0.0) << "never locked for good";
    EXPECT_LT (lock, 10.0);

    const auto& last = sim.samples.back().status;
    EXPECT_LE (events (last) - 1, GetParam().allowedEvents)
        << "underruns " << last.underruns << ", refills " << last.refills << ", skips " << last.skips << ", inserts " << last.inserts;
    EXPECT_EQ (last.overflows, 0u);

    double worstRatio3 = 0.0, worstRatio10 = 0.0, worstFill = 0.0, worstBend = 0.0;
    double worstBendAt = 0.0, previousCorrection = NAN, previousT = 0.0;
    for (const auto& s : sim.samples)
    {
        if (forced.covers (s.t) || s.t < 20.0)
            continue;

        worstFill = std::max (worstFill, std::abs (s.fillErrorMs));
        const double ratioError = std::abs (s.correctionPpm - sim.trueCorrectionPpm());
        if (s.t >= 180.0)
            worstRatio3 = std::max (worstRatio3, ratioError);
        if (s.t >= 600.0)
            worstRatio10 = std::max (worstRatio10, ratioError);

        if (s.t - previousT >= 1.0)
        {
            if (std::isfinite (previousCorrection) && s.t - previousT < 1.5)
            {
                const double bend = std::abs (s.correctionPpm - previousCorrection) / (s.t - previousT);
                if (bend > worstBend)
                {
                    worstBend = bend;
                    worstBendAt = s.t;
                }
            }
            previousCorrection = s.correctionPpm;
            previousT = s.t;
        }
    }

    double worstTone = -200.0, worstToneAt = 0.0;
    for (const auto& w : tone.results)
        if (w.t >= 20.0 && ! forced.covers (w.t) && ! forced.covers (w.t + 0.5) && w.thdDb > worstTone)
        {
            worstTone = w.thdDb;
            worstToneAt = w.t;
        }

    std::printf ("%s: locked %.2f s; ratio error from 3 min %.3f ppm, from 10 min %.3f ppm; fill within %.3f ms; "
                 "bend %.3f ppm/s (at %.0f s); worst half second %.1f dB (at %.1f s); events %llu\n",
                 sc.name, lock, worstRatio3, worstRatio10, worstFill, worstBend, worstBendAt, worstTone, worstToneAt,
                 (unsigned long long) (events (last) - 1));

    EXPECT_LT (worstRatio3, 5.0);
    EXPECT_LT (worstRatio10, 1.0);
    EXPECT_LT (worstFill, 2.0);
    EXPECT_LT (worstBend, 1.0) << "at " << worstBendAt << " s";
    EXPECT_LT (worstTone, -90.0) << "at " << worstToneAt << " s";
}

namespace
{
    /** A 48 kHz sender into 48 kHz (or 44.1 kHz, in blocks of 441), as `change` makes it. */
    template <typename Change>
    LongCase longCase (const char* name, bool at44k1, std::uint64_t allowedEvents, Change&& change)
    {
        Scenario s;
        s.name = name;
        if (at44k1)
        {
            s.senderRate = 44100.0;
            s.senderBlock = 441;
        }
        change (s);
        return { s, allowedEvents };
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeLong, ::testing::Values (
    longCase ("quiet44k1", true, 0, [] (Scenario&) {}),
    longCase ("busyFirst20s", true, 0, [] (Scenario& s) { s.busyUntil = 20.0; }),
    longCase ("fitBias90ppm", true, 1, [] (Scenario& s) { s.biasPpm = 90.0; s.biasUntil = 20.0; }),
    longCase ("xrunStorm", false, 20, [] (Scenario& s) { s.stormFrom = 60.0; s.stormTo = 63.0; }),
    longCase ("senderPause", false, 2, [] (Scenario& s) { s.pauseFrom = 60.0; s.pauseTo = 65.0; }),
    longCase ("periods256to1024to128", false, 1, [] (Scenario& s) { s.periodChanges = { { 60.0, 1024 }, { 120.0, 128 } }; }),
    longCase ("slew100ppmFor60s", true, 0, [] (Scenario& s) { s.slewPpm = 100.0; s.slewFrom = 60.0; s.slewTo = 120.0; }),
    longCase ("fast500ppm", false, 0, [] (Scenario& s) { s.senderPpm = 500.0; }),
    longCase ("slow500ppm", false, 0, [] (Scenario& s) { s.senderPpm = -500.0; }),
    longCase ("from8k", false, 0, [] (Scenario& s) { s.senderRate = 8000.0; s.senderBlock = 80; s.targetMs = 20.5; })),
    [] (const auto& testParam) { return std::string (testParam.param.scenario.name); });

//==============================================================================

namespace
{
    /** The worst half second of a 1 kHz tone from 3 s after a sender starts, on a quiet machine
        whose sender's blocks land up to `spread` seconds late (drawn from `seed`), its clock
        `ppm` off the output's. */
    double worstFromThreeSeconds (double senderRate, std::uint32_t block, double spread, unsigned seed = 5, double ppm = 0.0)
    {
        Scenario sc;
        sc.senderPpm = ppm;
        sc.senderRate = senderRate;
        sc.senderBlock = block;
        sc.blockSpread = spread;
        sc.seed = seed;
        Simulation sim (sc);
        ToneJudge tone (sc.outputRate, 1000.0 * (1.0 + ppm * 1e-6));   // the sender's tone, on its clock
        sim.run (10.0, std::ref (tone));

        double worst = -200.0;
        for (const auto& w : tone.results)
            if (w.t >= 3.0)
                worst = std::max (worst, w.thdDb);

        std::printf ("%.0f Hz sender %+.0f ppm, blocks up to %.1f ms late, seed %u: worst half second from 3 s %.1f dB\n",
                     senderRate, ppm, spread * 1e3, seed, worst);
        return worst;
    }
}

TEST (BridgeStart, CleanThreeSecondsAfterTheSenderStarts)
{
    // A quiet machine, a sender just started: the fits seed the loop within two seconds and the
    // tone is clean from the third on.
    EXPECT_LT (worstFromThreeSeconds (44100.0, 441, 0.0003), -80.0);
    EXPECT_LT (worstFromThreeSeconds (48000.0, 512, 0.0003), -80.0);
}

// The same over other draws of the lateness, and where blocks land up to a millisecond late, as
// a live reader stamps a sender without real-time priority (each quarter second's earliest
// arrival then scatters by some 40 us, and the fits' standard error at the shift is 5 to 15
// ppm).
TEST (BridgeStart, CleanThreeSecondsAfterTheSenderStartsWhateverTheDraw)
{
    struct Case { double senderRate; std::uint32_t block; double spread; };
    for (const auto& c : { Case { 44100.0, 441, 0.0003 }, Case { 48000.0, 512, 0.0003 }, Case { 44100.0, 441, 0.001 } })
        for (unsigned seed = 1; seed <= 8; ++seed)
            EXPECT_LT (worstFromThreeSeconds (c.senderRate, c.block, c.spread, seed), -80.0) << seed;
}

// A sender whose clock is off the output's: a loop that never moved would pass the cases above,
// where both clocks are one.
TEST (BridgeStart, CleanThreeSecondsAfterASenderOffTheOutputsClockStarts)
{
    for (const double ppm : { 20.0, -20.0, 100.0, -100.0, 300.0, -300.0 })
        for (const double spread : { 0.0003, 0.001 })
            for (unsigned seed = 1; seed <= 3; ++seed)
                EXPECT_LT (worstFromThreeSeconds (44100.0, 441, spread, seed, ppm), -80.0) << ppm << " ppm, seed " << seed;
}

TEST (BridgeEvents, SenderStopsThenSilenceThenPlaysAgainWithinASecond)
{
    // The pause comes once the narrow loop has walked off what it was handed at the shift (its
    // time constant is 40 s), so that the pitch before it is the clocks' and not the walk's.
    constexpr double at = 120.0;
    Scenario sc;
    sc.senderPpm = 300.0;
    sc.pauseFrom = at;
    sc.pauseTo = at + 5.0;
    Simulation sim (sc);
    std::vector<float> output;
    sim.run (at + 20.0, [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); });
    const auto sample = [] (double t) { return (long) (t * 48000); };

    // Silence while stopped: exact zeros once the last of the tone has faded, never a
    // repeated buffer.
    EXPECT_TRUE (std::all_of (output.begin() + sample (at + 0.1), output.begin() + sample (at + 5.0), [] (float x) { return x == 0.0f; }));

    double back = -1.0;
    for (const auto& s : sim.samples)
        if (s.t >= at + 5.0 && s.status.running)
        {
            back = s.t;
            break;
        }
    ASSERT_GE (back, 0.0);
    EXPECT_LT (back - (at + 5.0), 1.0) << "playing again " << back - (at + 5.0) << " s after the sender resumed";

    // The clocks were not forgotten: the tone is back at the pitch it had before, and clean.
    const std::vector<float> w (output.begin() + sample (at + 7.0), output.begin() + sample (at + 7.5));
    const std::vector<float> earlier (output.begin() + sample (at - 1.0), output.begin() + sample (at - 0.5));
    const auto fit = fitSineQuick (w, 1000.3 / 48000.0);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.01);
    EXPECT_NEAR (fit.frequency * 48000.0, fitSineQuick (earlier, 1000.3 / 48000.0).frequency * 48000.0, 0.002);
    EXPECT_NEAR (fit.frequency * 48000.0, 1000.3, 0.02) << "the nominal rate would be 0.3 Hz off";
    EXPECT_LT (fit.thdPlusNoiseDb(), -90.0);
    std::printf ("sender paused 5 s: playing again %.2f s after it resumed; THD+N 2 s later %.1f dB\n", back - (at + 5.0), fit.thdPlusNoiseDb());
}

TEST (BridgeEvents, ANewSenderRateIsTakenUp)
{
    // The stream stops softly (the last period on the old set-up fades out), fills afresh and
    // fades back in: no click either way.
    Scenario sc;
    Simulation sim (sc);
    std::vector<float> output;
    const auto listen = [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); };
    sim.run (10.0, listen);
    ASSERT_TRUE (sim.samples.back().status.locked);

    // The sender switches to 44.1 kHz (its header says so; the feeder tells the engine).
    sim.sc.senderRate = 44100.0;
    sim.sc.senderBlock = 441;
    sim.sent = (std::uint64_t) (sim.now * 44100.0);
    sim.engine.setSenderRate (44100.0);
    sim.run (30.0, listen);
    EXPECT_EQ (sim.samples.back().status.senderRate, 44100.0);
    EXPECT_NEAR (sim.samples.back().status.ratio, 48000.0 / 44100.0, 1e-4);
    EXPECT_TRUE (sim.samples.back().status.locked);
    sim.engine.collectGarbage();

    EXPECT_LT (largestStep (output, 9 * 48000, 13 * 48000), 1.05f * toneStep) << "no click";
}

// A sender that stops: the buffer runs dry, and the tone fades out, as it faded in when it
// started, rather than being cut (a step larger than the tone's own, then the resampler
// ringing). Whatever the rates, and whether the fade ends within the period that ran dry or
// goes on in the next ones.
struct StopCase { const char* name; double senderRate; std::uint32_t block, period; double at; };

class BridgeStop : public ::testing::TestWithParam<StopCase> {};

TEST_P (BridgeStop, TheToneFadesOutWithoutAClick)
{
    const auto c = GetParam();
    Scenario sc;
    sc.senderRate = c.senderRate;
    sc.senderBlock = c.block;
    sc.period = c.period;
    sc.targetMs = 1e3 * (c.block / c.senderRate + c.period / sc.outputRate) + 5.0;   // as `voicebus bridge` sets it
    sc.pauseFrom = c.at;
    sc.pauseTo = c.at + 10.0;
    Simulation sim (sc);
    std::vector<float> output;
    sim.run (c.at + 1.0, [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); });

    const auto sample = [] (double t) { return (size_t) (t * 48000); };
    const auto& before = statusAt (sim, c.at - 0.5);
    const auto& after = sim.samples.back().status;
    ASSERT_EQ (after.underruns, before.underruns + 1) << "the stop ran the buffer dry, once";
    const std::vector<float> playing (output.begin() + (long) sample (c.at - 0.3), output.begin() + (long) sample (c.at - 0.1));
    ASSERT_NEAR (fitSineQuick (playing, 1000.0 / 48000.0).amplitude, 0.5, 0.01) << "the tone played up to the stop";
    EXPECT_TRUE (std::all_of (output.begin() + (long) sample (c.at + 0.2), output.end(), [] (float x) { return x == 0.0f; }));

    const float step = largestStep (output, sample (c.at - 0.1), sample (c.at + 0.2));
    std::printf ("%s: the largest step as the tone stops is %.2f times the tone's own\n", c.name, step / toneStep);
    EXPECT_LT (step, 1.05f * toneStep) << "no click";
}

INSTANTIATE_TEST_SUITE_P (Stops, BridgeStop, ::testing::Values (
    StopCase { "at48k", 48000.0, 512, 256, 6.0 },
    StopCase { "at44k1", 44100.0, 512, 256, 6.37 },
    StopCase { "at96kInto64FramePeriods", 96000.0, 1024, 64, 6.71 },
    StopCase { "at8kInto1024FramePeriods", 8000.0, 90, 1024, 6.2 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

TEST (BridgeEvents, ABlockTheSenderNeverSentIsOneSplicedSilence)
{
    // The sender's host dropped one block (an xrun of its own): its clock went on, its stream is
    // a block behind the line through its earlier blocks. The bridge notices the step in the
    // arrivals and inserts the block's time as silence, faded: no underrun, no refill.
    Scenario sc;
    sc.senderPpm = 100.0;
    sc.dropBlockAt = 30.0;
    Simulation sim (sc);
    std::vector<float> output;
    sim.run (60.0, [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); });

    const auto& before = statusAt (sim, 29.0);
    const auto& after = sim.samples.back().status;
    EXPECT_EQ (after.underruns, before.underruns);
    EXPECT_EQ (after.refills, before.refills);
    EXPECT_LE (after.inserts + after.skips - before.inserts - before.skips, 2u);
    EXPECT_TRUE (after.locked);
    const std::vector<float> w (output.begin() + 40 * 48000, output.begin() + (long) (40.5 * 48000));
    EXPECT_LT (fitSineQuick (w, 1000.1 / 48000.0).thdPlusNoiseDb(), -90.0);
    EXPECT_LE (std::abs (after.driftPpm - 100.0), std::abs (before.driftPpm - 100.0) + 0.5) << "the clocks' difference no worse for it";
}

// An xrun either costs periods (the device went on; what they would have played is skipped, so
// the stream stays on target without starting over), or makes the device start its periods
// later from then on (its server re-anchored it: that time is skipped too), or only makes the
// output late (it catches up; the stream goes on untouched). None is a reason to refill.
struct XrunCase { const char* name; std::uint32_t missedPeriods; double lateBy, reanchorBy = 0.0, stalledFor = 0.0, feedLateBy = 0.0; };

class BridgeXrun : public ::testing::TestWithParam<XrunCase> {};

TEST_P (BridgeXrun, TheStreamGoesOnOnTarget)
{
    Scenario sc;
    sc.senderPpm = 200.0;
    sc.xrunAt = 30.0;
    sc.missedPeriods = GetParam().missedPeriods;
    sc.lateBy = GetParam().lateBy;
    sc.reanchorBy = GetParam().reanchorBy;
    sc.stalledFor = GetParam().stalledFor;
    if (GetParam().feedLateBy > 0.0)
    {
        sc.feedLateFrom = sc.xrunAt - 0.02;
        sc.feedLateFor = 0.05;
        sc.feedLateBy = GetParam().feedLateBy;
    }
    Simulation sim (sc);
    std::vector<float> output;
    sim.run (40.0, [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); });

    const auto& before = sim.samples[(size_t) (29.0 * 48000 / 256)].status;
    const auto& after = sim.samples.back().status;
    EXPECT_EQ (after.refills, before.refills) << "no refill";
    EXPECT_EQ (after.underruns, before.underruns);
    EXPECT_EQ (after.inserts, before.inserts);
    EXPECT_LE (std::abs (after.driftPpm - 200.0), std::abs (before.driftPpm - 200.0) + 1.0) << "the clocks' difference held across the xrun";
    EXPECT_TRUE (after.locked);
    EXPECT_NEAR (after.fillMs, after.targetMs, 1.0);

    const double hz = 1000.0 * (1.0 + 200e-6) / 48000.0;
    const auto [worst, worstAt, windows, over90] = scanWindows (output, hz, 32 * 48000, output.size(), 24000, 12000);
    EXPECT_LT (worst.thdPlusNoiseDb(), -90.0) << "at " << (double) worstAt / 48000.0 << " s";

    if (sc.missedPeriods == 0 && sc.reanchorBy == 0.0)
    {
        const std::vector<float> across (output.begin() + (long) (29.75 * 48000), output.begin() + (long) ((30.25 + sc.lateBy) * 48000));
        EXPECT_LT (fitSineQuick (across, hz).thdPlusNoiseDb(), -90.0) << "the late periods carry the stream without a seam";
    }

    std::printf ("%s: %llu skips, fill %.3f ms off after, worst half second from 32 s %.1f dB\n", GetParam().name,
                 (unsigned long long) (after.skips - before.skips), after.fillMs - after.targetMs, worst.thdPlusNoiseDb());
}

INSTANTIATE_TEST_SUITE_P (Xruns, BridgeXrun, ::testing::Values (
    XrunCase { "missed4periods", 4, 0.0 },
    XrunCase { "missed40periods", 40, 0.0 },
    XrunCase { "late30ms", 0, 0.03 },
    // JACK's own reaction to a late cycle: its frame count jumps by the whole periods that
    // passed, and its timeline re-anchors on the late start (a remainder of up to a period).
    XrunCase { "late30msReanchored", 5, 0.0, 0.030 - 5 * 256 / 48000.0 },
    XrunCase { "late1msReanchored", 0, 0.0, 0.001 },
    // The whole machine stood still (a virtual machine's host took its cores): jackd starts its
    // periods that much later from then on (numbering the first one early, see the simulation),
    // and the blocks due meanwhile land at once afterwards.
    XrunCase { "machineStalled50ms", 0, 0.0, 0.050, 0.050 },
    XrunCase { "machineStalled120ms", 0, 0.0, 0.120, 0.120 },
    // A period missed while the blocks come late: the fill the loop sees is held back to what
    // has arrived, and the step must still be jumped whole.
    XrunCase { "missedPeriodWhileFedLate", 1, 0.0, 0.0, 0.0, 0.006 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

// The thread that feeds the buffer is held up for a while (a busy machine): every block lands
// milliseconds late, then on time again. The buffer may run dry at first (twice at most); what
// the late blocks held back is skipped once they are in, and the tone is clean a second later.
struct LateFeedCase { const char* name; double lateBy, lateFor, ppm; };

class BridgeLateFeed : public ::testing::TestWithParam<LateFeedCase> {};

TEST_P (BridgeLateFeed, TheToneIsCleanASecondAfterTheFeedIsOnTimeAgain)
{
    const auto c = GetParam();
    Scenario sc;
    sc.senderPpm = c.ppm;
    sc.feedLateFrom = 30.0;
    sc.feedLateFor = c.lateFor;
    sc.feedLateBy = c.lateBy;
    Simulation sim (sc);
    std::vector<float> output;
    sim.run (50.0, [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); });

    const auto& before = sim.samples[(size_t) (29.0 * 48000 / 256)].status;
    const auto& after = sim.samples.back().status;
    const double settled = sc.feedLateFrom + sc.feedLateFor + 1.0;
    double worstFill = 0.0;
    for (const auto& s : sim.samples)
        if (s.t >= settled)
            worstFill = std::max (worstFill, std::abs (s.fillErrorMs));

    const double hz = 1000.0 * (1.0 + c.ppm * 1e-6) / 48000.0;
    const auto [worst, worstAt, windows, over90] = scanWindows (output, hz, (size_t) (settled * 48000), output.size(), 24000, 12000);
    std::printf ("%s: %llu underruns, %llu skips, %llu inserts, fill within %.2f ms from 1 s after, worst half second %.1f dB\n", c.name,
                 (unsigned long long) (after.underruns - before.underruns), (unsigned long long) (after.skips - before.skips),
                 (unsigned long long) (after.inserts - before.inserts), worstFill, worst.thdPlusNoiseDb());

    EXPECT_LE (after.underruns - before.underruns, 2u);
    EXPECT_LE (after.skips - before.skips, 1u);
    EXPECT_LE (after.inserts - before.inserts, 1u);
    EXPECT_LT (worstFill, 1.0);
    EXPECT_LT (worst.thdPlusNoiseDb(), -90.0) << "at " << (double) worstAt / 48000.0 << " s";
    EXPECT_TRUE (after.locked);
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeLateFeed, ::testing::Values (
    LateFeedCase { "by5msFor100msSlow500", 0.005, 0.1, -500.0 },
    LateFeedCase { "by8msFor400ms", 0.008, 0.4, 0.0 },
    LateFeedCase { "by12msFor1600msFast500", 0.012, 1.6, 500.0 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

TEST (BridgeEvents, FreewheelingIsSilenceAndTheStreamComesBackAfterwards)
{
    // Once the narrow loop has walked off what it was handed at the shift (as above).
    constexpr double at = 120.0;
    Scenario sc;
    Simulation sim (sc);
    sim.run (at);
    ASSERT_TRUE (sim.samples.back().status.locked);

    sim.engine.setFreewheeling (true);
    sim.run (at + 2.0);
    EXPECT_FALSE (sim.samples.back().status.running);
    sim.engine.setFreewheeling (false);
    sim.run (at + 10.0);
    EXPECT_TRUE (sim.samples.back().status.locked);
    EXPECT_EQ (sim.samples.back().status.underruns, 0u);
    EXPECT_LE (std::abs (sim.samples.back().status.driftPpm), std::abs (sim.samples[(size_t) ((at - 1.0) * 48000 / 256)].status.driftPpm) + 1.0)
        << "the clocks' difference held across it";
}

namespace
{
    /** A sender and an output on an exact timeline (no jitter, no drift), the engine between
        them. Every period's buffer is poisoned (NaN) before the engine is given it, and what
        it left unwritten, or wrote out of range, is counted. Sample k of the sender's stream is
        content(k); its block lands at (k + 1) / senderRate at the latest. */
    struct ExactTimeline
    {
        ExactTimeline (double senderHz, double outputHz, std::uint32_t periodFrames, std::uint32_t blockSamples, double maxTargetSeconds = 0.5)
            : senderRate (senderHz), outputRate (outputHz), period (periodFrames), block (blockSamples),
              engine (outputHz, 8192, maxTargetSeconds)
        {
            EXPECT_TRUE (engine.setSenderRate (senderRate));
            // What `voicebus bridge` sets at real-time priority: a block, a period and 5 ms.
            engine.setTargetFill ((double) block / senderRate + (double) period / outputRate + 0.005);
        }

        /** Runs to `until` seconds; the sender sends while `sending` (its clock runs on either way). */
        void run (double until, bool sending, const std::function<void (const float*, std::uint32_t)>& listen = {})
        {
            for (;;)
            {
                const double nextBlock = (double) (sent + block) / senderRate, nextPeriod = (double) frame / outputRate;

                if (std::min (nextBlock, nextPeriod) >= until)
                    return;

                if (nextBlock <= nextPeriod)
                {
                    for (std::uint32_t i = 0; i < block; ++i)
                        chunk[i] = content (sent + i);
                    if (sending)
                        engine.push (chunk.data(), block, micros (nextBlock));
                    sent += block;
                }
                else
                {
                    std::fill (out.begin(), out.begin() + period, std::numeric_limits<float>::quiet_NaN());
                    engine.process (out.data(), period, micros (nextPeriod), frame);
                    unwritten += (std::uint64_t) std::count_if (out.begin(), out.begin() + period, [] (float x) { return ! (std::abs (x) <= 1.0f); });
                    periods++;
                    everRan = everRan || engine.status().running;
                    if (listen)
                        listen (out.data(), period);
                    frame += period;
                }
            }
        }

        static std::uint64_t micros (double t) { return (std::uint64_t) std::llround ((1000.0 + t) * 1e6); }

        const double senderRate, outputRate;
        const std::uint32_t period, block;
        BridgeEngine engine;
        std::function<float (std::uint64_t)> content = [this] (std::uint64_t k) {
            return (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) k / senderRate));
        };
        std::vector<float> chunk = std::vector<float> (block), out = std::vector<float> (period);
        std::uint64_t sent = 0, frame = 0, unwritten = 0, periods = 0;
        bool everRan = false;
    };
}

TEST (BridgeEvents, TwoSecondsOfBufferAtTheHighestRates)
{
    // --latency 2000 with a 384 kHz sender: the buffer holds it, and the stream plays; every
    // frame of every period is written, while it fills too.
    ExactTimeline t (384000.0, 48000.0, 256, 3840, 2.0);
    t.engine.setTargetFill (2.0);
    double heard = 0.0;
    t.run (4.5, true);
    t.run (6.0, true, [&heard] (const float* x, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i)
            heard = std::max (heard, (double) std::abs (x[i]));
    });

    const auto s = t.engine.status();
    EXPECT_EQ (s.overflows, 0u);
    EXPECT_TRUE (s.running);
    EXPECT_NEAR (s.fillMs, 2000.0, 1.0);
    EXPECT_NEAR (heard, 0.5, 0.01) << "the tone plays";
    EXPECT_EQ (t.unwritten, 0u) << "of " << t.periods * t.period << " frames";
}

TEST (BridgeEvents, AQuantumThatGrowsIsASplicedSilenceNotAnUnderrun)
{
    // PipeWire's driver runs the first cycle of a larger quantum on the old quantum's time, and
    // the next one comes as soon as the old one would have ended: the graph takes the
    // difference (768 frames here, 16 ms) at once, more than a fill held for the largest period
    // has. The early cycle is a step of the output's clock: its stretch starts at that very
    // period, and the difference is made up by a spliced silence of its length, without
    // running dry, refilling or skipping; a quarter second later a second, shorter one makes
    // up what the early cycle's own wake-up was late by, so the loop has nothing to walk off.
    Scenario sc;
    sc.senderRate = 44100.0;
    sc.senderBlock = 441;
    sc.period = 1024;
    sc.periodChanges = { { 20.0, 256 }, { 30.0, 1024 } };
    sc.targetMs = 36.0;   // a block, the largest period and 5 ms
    sc.earlyCycleAtLargerPeriod = true;
    Simulation sim (sc);
    std::vector<float> output;
    sim.run (40.0, [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); });

    const auto& before = statusAt (sim, 29.0);
    const auto& after = sim.samples.back().status;
    EXPECT_EQ (after.underruns, before.underruns);
    EXPECT_EQ (after.refills, before.refills);
    EXPECT_EQ (after.skips, before.skips);
    EXPECT_EQ (after.inserts, before.inserts + 2);

    size_t zeros = 0, longest = 0;
    for (size_t i = 29 * 48000; i < 32 * 48000; ++i)
        longest = std::max (longest, zeros = output[i] == 0.0f ? zeros + 1 : 0);
    EXPECT_NEAR ((double) longest, 768.0, 192.0) << "the silence is the quantum's growth, less its fades";

    EXPECT_LT (largestStep (output, 15 * 48000, output.size()), 1.05f * toneStep) << "no click";

    const auto [worst, worstAt, windows, over90] = scanWindows (output, 1000.0 / 48000.0, 32 * 48000, output.size(), 24000, 24000);
    EXPECT_LT (worst.thdPlusNoiseDb(), -90.0) << "at " << (double) worstAt / 48000.0 << " s";
    std::printf ("a quantum of 256 grown to 1024: %llu inserts, longest silence %zu samples, worst half second from 2 s after %.1f dB\n",
                 (unsigned long long) (after.inserts - before.inserts), longest, worst.thdPlusNoiseDb());
}

TEST (BridgeEvents, AFrameCountThatJumpsAtANewPeriodIsNoLoss)
{
    // PipeWire's JACK frame count moves on by the new quantum when the quantum changes, though
    // no time went by: nothing was missed, so nothing is skipped, and the stream goes on.
    Scenario sc;
    sc.periodChanges = { { 20.0, 1024 }, { 30.0, 256 } };
    sc.targetMs = 37.0;   // the largest period's, from the start: no room has to be made
    sc.framesJumpAtPeriodChange = true;
    Simulation sim (sc);
    std::vector<float> output;
    sim.run (40.0, [&output] (const float* x, std::uint32_t n) { output.insert (output.end(), x, x + n); });

    const auto& before = sim.samples[(size_t) (19.0 * 48000 / 256)].status;
    const auto& after = sim.samples.back().status;
    EXPECT_EQ (after.skips + after.inserts + after.underruns + after.refills, before.skips + before.inserts + before.underruns + before.refills);
    const auto [worst, worstAt, windows, over90] = scanWindows (output, 1000.0 / 48000.0, 15 * 48000, output.size(), 24000, 24000);
    EXPECT_LT (worst.thdPlusNoiseDb(), -90.0) << "at " << (double) worstAt / 48000.0 << " s";
}

//==============================================================================
// What leaves the engine: every frame of every period written, whatever the rates, with
// nothing to play as much as with a stream; the latency it reports is the one a sample sees;
// and nothing a sender writes reaches the server as other than a finite sample in [-1, 1].

TEST (BridgeOutput, EveryFrameOfEveryPeriodIsWrittenWhateverTheRates)
{
    // Nothing sent yet, filling, playing, run dry (the sender paused), filling again, and the
    // sender gone: a frame the engine leaves alone plays whatever the server's buffer held.
    for (const double senderRate : { 8000.0, 44100.0, 48000.0, 96000.0, 176400.0, 192000.0, 384000.0 })
        for (const double outputRate : { 44100.0, 48000.0 })
            for (const std::uint32_t period : { 64u, 256u, 1024u, 4096u })
            {
                ExactTimeline t (senderRate, outputRate, period, (std::uint32_t) std::lround (senderRate * 512.0 / 48000.0));
                std::uint64_t phases[5] {};
                const double ends[5] = { 0.2, 1.2, 1.5, 2.5, 3.0 };

                for (int phase = 0; phase < 5; ++phase)
                {
                    const auto before = t.unwritten;
                    t.run (ends[phase], phase == 1 || phase == 3);
                    phases[phase] = t.unwritten - before;
                }

                const auto s = t.engine.status();
                const std::string name = std::to_string ((int) senderRate) + " Hz into " + std::to_string ((int) outputRate) + " Hz, periods of "
                                       + std::to_string (period);
                EXPECT_TRUE (t.everRan) << name;
                EXPECT_GE (s.underruns, 2u) << name << ": ran dry at the pause and at the end";
                EXPECT_EQ (t.unwritten, 0u) << name << ", of " << t.periods * period << " frames: nothing sent " << phases[0]
                                            << ", filling and playing " << phases[1] << ", dry " << phases[2] << ", again "
                                            << phases[3] << ", stopped " << phases[4];
            }
}

TEST (BridgeOutput, TheReportedLatencyIsWhatASampleTakes)
{
    // A 50 Hz tone through the engine, locked on the exact timeline: its phase in the output
    // against its phase as it landed is the time from a block landing to its last sample
    // leaving. The engine reports the target and the resampler's mean delay; the loop holds
    // the fill at the target to within a fraction of a sender's sample, and what it is off by
    // in the window measured is taken out. What is left is where the resampler's phase
    // stands, within an output frame.
    for (const double senderRate : { 8000.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        constexpr double hz = 50.0, outputRate = 48000.0;
        ExactTimeline t (senderRate, outputRate, 256, (std::uint32_t) std::lround (senderRate * 512.0 / 48000.0));
        // Sample k lands (with its block) at (k + 1) / senderRate: the tone as it lands.
        t.content = [senderRate] (std::uint64_t k) { return (float) (0.5 * std::sin (2.0 * M_PI * hz * ((double) k + 1.0) / senderRate)); };
        t.run (10.0, true);
        ASSERT_TRUE (t.engine.status().locked) << senderRate;

        // Whole cycles of the output at output frames from `first` on: the phase of the tone
        // against the time each frame leaves.
        double c = 0.0, s = 0.0, fillError = 0.0;
        const std::uint64_t first = t.frame;
        t.run (12.0, true, [&] (const float* x, std::uint32_t n) {
            const auto status = t.engine.status();
            fillError += (status.fillMs - status.targetMs) * 1e-3 * n;
            for (std::uint32_t i = 0; i < n; ++i)
            {
                const double leaves = (double) (t.frame + i) / outputRate;
                c += x[i] * std::cos (2.0 * M_PI * hz * leaves);
                s += x[i] * std::sin (2.0 * M_PI * hz * leaves);
            }
        });
        ASSERT_EQ ((t.frame - first) % (std::uint64_t) (outputRate / hz), 0u);

        // x = 0.5 sin (w (t - L)) = 0.5 (sin wt cos wL - cos wt sin wL): s ~ cos wL, c ~ -sin wL.
        const double cycle = 1.0 / hz, reported = t.engine.status().latencyMs * 1e-3;
        fillError /= (double) (t.frame - first);
        double measured = std::atan2 (-c, s) / (2.0 * M_PI * hz);
        measured += cycle * std::round ((reported + fillError - measured) / cycle);
        std::printf ("%6.0f Hz into 48 kHz: reported %.4f ms, measured %.4f ms with the fill %+.1f us off its target (%+.1f us)\n",
                     senderRate, reported * 1e3, measured * 1e3, fillError * 1e6, (reported + fillError - measured) * 1e6);
        EXPECT_NEAR (reported + fillError, measured, 1.0 / outputRate) << senderRate << " Hz";
    }
}

namespace
{
    struct HostileSample { const char* name; float in, fed; };

    const HostileSample hostileSamples[] = {
        { "NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f },
        { "-NaN", -std::numeric_limits<float>::quiet_NaN(), 0.0f },
        { "signalling NaN", std::numeric_limits<float>::signaling_NaN(), 0.0f },
        { "+inf", std::numeric_limits<float>::infinity(), 0.0f },
        { "-inf", -std::numeric_limits<float>::infinity(), 0.0f },
        { "3e38", 3e38f, 1.0f },
        { "-3e38", -3e38f, -1.0f },
        { "largest float", std::numeric_limits<float>::max(), 1.0f },
        { "-1.5", -1.5f, -1.0f },
        { "1.0000001", 1.0000001f, 1.0f },
        { "largest denormal", std::numeric_limits<float>::min() * (1.0f - std::numeric_limits<float>::epsilon()), 0.0f },
        { "-smallest denormal", -std::numeric_limits<float>::denorm_min(), 0.0f },
    };

    const float ordinarySamples[] = { 0.0f, 1.0f, -1.0f, 0.5f, -0.25f, 0.99999994f, 1e-30f, -std::numeric_limits<float>::min(), 0.1234567f };
}

TEST (BridgeOutput, TheQueueFeedsOnlyFiniteSamplesWithinFullScale)
{
    // Written at every offset into the ring (the table is an odd number of samples long, the
    // ring 63), so that the copy that wraps is made fit too.
    std::vector<float> in;
    std::vector<float> expected;
    for (const auto& h : hostileSamples)
    {
        in.push_back (h.in);
        expected.push_back (h.fed);
    }
    for (const float x : ordinarySamples)
    {
        in.push_back (x);
        expected.push_back (x);
    }

    ASSERT_EQ (in.size() % 2, 1u);
    InputQueue queue (64);
    ASSERT_EQ (queue.capacity(), 63u);
    for (std::uint32_t offset = 0; offset < 64; ++offset)
    {
        ASSERT_EQ (queue.write (in.data(), (std::uint32_t) in.size()), in.size());
        std::vector<float> fed;
        while (fed.size() < in.size())
        {
            const auto chunk = queue.next();
            ASSERT_GT (chunk.count, 0u);
            fed.insert (fed.end(), chunk.data, chunk.data + chunk.count);
            queue.consume (chunk.count);
        }

        for (size_t i = 0; i < in.size(); ++i)
        {
            const char* name = i < std::size (hostileSamples) ? hostileSamples[i].name : "ordinary";
            EXPECT_EQ (std::bit_cast<std::uint32_t> (fed[i] + 0.0f), std::bit_cast<std::uint32_t> (expected[i] + 0.0f))
                << name << " (" << in[i] << ") fed as " << fed[i] << " at ring offset " << offset;
        }
    }
}

TEST (BridgeOutput, WhatLeavesIsFiniteAndWithinFullScaleWhateverTheSenderWrites)
{
    // A tone with hostile samples strewn through it, then a full-scale square wave (its edges
    // ring past full scale through the resampler's filter), at rates that up- and downsample.
    for (const double senderRate : { 44100.0, 48000.0, 96000.0 })
    {
        ExactTimeline t (senderRate, 48000.0, 256, (std::uint32_t) std::lround (senderRate * 512.0 / 48000.0));
        const auto tone = t.content;
        t.content = [&tone] (std::uint64_t k) { return k % 97 < std::size (hostileSamples) ? hostileSamples[k % 97].in : tone (k); };
        t.run (3.0, true);
        EXPECT_TRUE (t.everRan) << senderRate;
        EXPECT_EQ (t.unwritten, 0u) << senderRate << " Hz, hostile samples: of " << t.periods * t.period << " frames";

        const auto before = t.unwritten;
        t.content = [senderRate] (std::uint64_t k) { return std::fmod ((double) k / senderRate * 300.0, 1.0) < 0.5 ? 1.0f : -1.0f; };
        double loudest = 0.0;
        t.run (6.0, true, [&loudest] (const float* x, std::uint32_t n) {
            for (std::uint32_t i = 0; i < n; ++i)
                loudest = std::max (loudest, (double) std::abs (x[i]));
        });
        EXPECT_EQ (t.unwritten - before, 0u) << senderRate << " Hz, a full-scale square wave";
        EXPECT_GT (loudest, 0.99) << "it plays";
    }
}
