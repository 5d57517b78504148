// The output's clock, measured from late wake-ups: a device of known rate wakes the bridge with
// the lateness of a quiet or a busy machine, may miss periods, and may be re-anchored later by
// its server. The rate, the on-time start of a period, and the time lost must come through.

#include "bridge/ArrivalClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace vellumtone;

namespace
{
    struct WakeCase
    {
        const char* name;
        double devicePpm;
        double lateMax;          // every wake-up is up to this late (uniformly)
        double stallShare;       // and this share of them 1-10 ms late besides
        double busyFrom;         // from this second on, half the wake-ups are 1-4 ms later still
        double reanchorEvery;    // the server re-anchors the device this often (s; 0: never), by 0.3-3 ms,
        bool smallReported;      // or by only 20-150 us, and reports the xrun two periods later
        std::uint32_t missEvery; // every this many periods, 3 are missed (0: never)
        double withinPpm;
        double period = 256.0;   // frames a wake-up
    };

    struct Outcome { double ratePpm, worstTimeOfUs, lostMs, trueLostMs; };

    Outcome run (const WakeCase& c, double seconds = 30.0)
    {
        constexpr double nominal = 48000.0;
        const double period = c.period;
        const double rate = nominal * (1.0 + c.devicePpm * 1e-6);
        std::mt19937 rng (11);
        std::uniform_real_distribution<double> unit (0.0, 1.0);

        ArrivalClock clock;
        double offset = 0.0, nextReanchor = c.reanchorEvery, lost = 0.0, worst = 0.0, trueLost = 0.0;
        std::uint64_t frame = 0;
        int reportIn = -1;

        for (std::uint64_t k = 0; (double) frame / rate < seconds; ++k)
        {
            if (c.missEvery != 0 && k % c.missEvery == c.missEvery - 1)
                frame += 3 * (std::uint64_t) period;   // the device played on without us

            const double start = (double) frame / rate + offset;   // when the period really starts

            if (c.reanchorEvery > 0.0 && start >= nextReanchor && start < seconds - 1.0)   // each found before the end
            {
                const double step = c.smallReported ? 20e-6 + 130e-6 * unit (rng) : 0.0003 + 0.0027 * unit (rng);
                offset += step;
                trueLost += step;
                nextReanchor += c.reanchorEvery;
                reportIn = c.smallReported ? 2 : -1;
            }

            if (reportIn >= 0 && reportIn-- == 0)
                clock.discontinuity();

            const double onTime = (double) frame / rate + offset;
            double late = c.lateMax * unit (rng);
            if (unit (rng) < c.stallShare)
                late += 0.001 + 0.009 * unit (rng);
            if (c.busyFrom >= 0.0 && onTime >= c.busyFrom && unit (rng) < 0.5)
                late += 0.001 + 0.003 * unit (rng);

            lost += clock.add (1000.0 + onTime + late, (double) frame, nominal);

            // A second in, the on-time start must be known to well under a millisecond (it is
            // what the fill is measured at); a quarter second after a re-anchoring it may lag.
            if (onTime > 1.0 && (c.reanchorEvery == 0.0 || std::fmod (onTime, c.reanchorEvery) > 0.6))
                worst = std::max (worst, std::abs (clock.timeOf ((double) frame) - (1000.0 + onTime)));

            frame += (std::uint64_t) period;
        }

        return { (clock.rate() / nominal - 1.0) * 1e6, worst * 1e6, lost * 1e3, trueLost * 1e3 };
    }
}

class ArrivalClockCase : public ::testing::TestWithParam<WakeCase> {};

TEST_P (ArrivalClockCase, RateAndOnTimeStartComeThroughLateWakeUps)
{
    const auto c = GetParam();
    const auto o = run (c);
    std::printf ("%s: rate %+.3f ppm (true %+.1f), on-time start within %.1f us, lost %.2f ms (true %.2f)\n", c.name,
                 o.ratePpm, c.devicePpm, o.worstTimeOfUs, o.lostMs, o.trueLostMs);

    EXPECT_NEAR (o.ratePpm, c.devicePpm, c.withinPpm);
    EXPECT_LT (o.worstTimeOfUs, 300.0);
    EXPECT_NEAR (o.lostMs, o.trueLostMs, 0.1 + 0.02 * o.trueLostMs) << "what re-anchorings cost, no more, no less";
}

INSTANTIATE_TEST_SUITE_P (Wakes, ArrivalClockCase, ::testing::Values (
    WakeCase { "quiet", 0.0, 50e-6, 0.0, -1.0, 0.0, false, 0, 0.1 },
    WakeCase { "quietFast100ppm", 100.0, 50e-6, 0.0, -1.0, 0.0, false, 0, 0.1 },
    WakeCase { "busy", -60.0, 0.5e-3, 0.05, -1.0, 0.0, false, 0, 1.0 },
    // A plain fit through every wake-up tilts by tens of ppm when the last third is later.
    WakeCase { "busyLastThird", 0.0, 0.5e-3, 0.05, 20.0, 0.0, false, 0, 1.0 },
    WakeCase { "missedPeriods", 30.0, 0.5e-3, 0.0, -1.0, 0.0, false, 0, 0.5 },
    WakeCase { "reanchoredEvery5s", 50.0, 0.5e-3, 0.02, -1.0, 5.0, false, 0, 1.0 },
    // Steps too small to tell from lateness, but reported: none may stay inside a stretch.
    WakeCase { "smallStepsReported", -100.0, 0.5e-3, 0.02, -1.0, 3.0, true, 0, 1.0 },
    // A storm: a re-anchoring every 0.7 s for 30 s leaves stretches of two quarters, and the
    // line is only as good as those allow. It must not run away.
    WakeCase { "storm", 200.0, 0.5e-3, 0.02, -1.0, 0.7, false, 0, 30.0 },
    // PipeWire's quantum of 1024: a dozen wake-ups a quarter second, whose earliest must still
    // tell a re-anchoring from lateness. Re-anchored every 5 s, each stretch holds twenty such
    // points, and the rate over 30 s is good to 3 ppm only (quarters of 32 wake-ups would hold
    // it tighter, at the cost of a line measured only 5 s after the stream starts; the fits only
    // steer the loop until it locks).
    WakeCase { "quantum1024", 40.0, 0.3e-3, 0.05, -1.0, 0.0, false, 0, 1.0, 1024.0 },
    WakeCase { "quantum1024ReanchoredEvery5s", -40.0, 0.3e-3, 0.05, -1.0, 5.0, false, 0, 3.0, 1024.0 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

TEST (ArrivalClock, ARestartedServerIsANewStretchNotALoss)
{
    ArrivalClock clock;
    for (int k = 0; k < 48000 / 256 * 4; ++k)
        clock.add (10.0 + k * 256 / 48000.0, k * 256.0, 48000.0);

    double lost = 0.0;
    for (int k = 0; k < 48000 / 256 * 4; ++k)   // the count starts again from 0, 3 s later
        lost += clock.add (30.0 + k * 256 / 48000.0, k * 256.0, 48000.0);

    EXPECT_EQ (lost, 0.0);
    EXPECT_NEAR (clock.rate(), 48000.0, 0.01);
    EXPECT_NEAR (clock.timeOf (256.0 * 100), 30.0 + 100 * 256 / 48000.0, 1e-6);
}
