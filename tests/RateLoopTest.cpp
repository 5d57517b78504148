// The loop alone on its plant (the fill error e obeys de/dt = d - c), fed clock fits whose
// standard error shrinks as fits through quarter minima do (as the time measured to the power
// 1.5) and whose measure jumps by that much from quarter to quarter, with a bias or without:
// from the hand-over on the ratio bends no faster than a tone clean to -80 dB allows (and, until
// the lock, within the budget that the fits' draw shares with the loop's own answer), whenever
// the hand-over comes, and what the fits hand over is walked off.

#include "bridge/RateLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace vellumtone;

namespace
{
    struct FollowCase
    {
        const char* name;
        double scatterUs;   // of each quarter's earliest arrival
        double biasPpm;     // the fits' measure lies this far off besides
        double narrowBy;    // the hand-over must have come by this second
    };

    class RateLoopFollow : public ::testing::TestWithParam<FollowCase> {};

    TEST_P (RateLoopFollow, BendsWithinTheBudgetFromTheHandOverAndWalksTheFitsErrorOff)
    {
        const auto c = GetParam();
        const double d = 120e-6, dt = 256.0 / 48000.0, measuredFrom = 2.3;
        RateLoop loop;
        double e = 0.0, narrowedAt = -1.0, lastT = 0.0, lastCorrection = 0.0, worstBend = 0.0, worstFollowing = 0.0, worstLate = 0.0;
        double measure = 0.0;
        int quarter = -1;

        for (double t = dt; t < 400.0; t += dt)
        {
            if (t >= measuredFrom)
            {
                // A line through 4 t points a quarter apart, each scattered by s: its slope's
                // standard error is s sqrt(12) / (4 t)^1.5 / 0.25.
                const double sigma = c.scatterUs * 1e-6 * std::sqrt (12.0) / (std::pow (4.0 * t, 1.5) * 0.25);
                if ((int) (t * 4.0) != quarter)
                {
                    quarter = (int) (t * 4.0);
                    measure = d + c.biasPpm * 1e-6 + (quarter % 2 == 0 ? sigma : -sigma);
                }
                loop.follow ({ measure, sigma }, { measure, sigma });   // one fit standing for both
            }

            const double correction = loop.update (e, dt);
            e += (d - correction) * dt;

            if (narrowedAt < 0.0 && loop.isNarrow())
            {
                narrowedAt = lastT = t;
                lastCorrection = correction;
            }
            else if (narrowedAt >= 0.0 && t - lastT >= 0.5)
            {
                const double bend = std::abs (correction - lastCorrection) / (t - lastT);
                worstBend = std::max (worstBend, bend);
                if (! loop.isLocked())
                    worstFollowing = std::max (worstFollowing, bend);
                lastT = t;
                lastCorrection = correction;
            }

            if (t >= 300.0)
                worstLate = std::max (worstLate, std::abs (correction - d));
        }

        std::printf ("%s: narrow at %.2f s, worst bend from then %.2f ppm/s (%.2f until locked), ratio error from 300 s %.3f ppm\n",
                     c.name, narrowedAt, worstBend * 1e6, worstFollowing * 1e6, worstLate * 1e6);
        ASSERT_GE (narrowedAt, 0.0);
        EXPECT_LE (narrowedAt, c.narrowBy);
        EXPECT_TRUE (loop.isLocked());
        EXPECT_LT (worstBend, 1.7e-6) << "a half second bending this fast is worse than -80 dB";
        EXPECT_LE (worstFollowing, RateLoop::bendBudget * 1.001) << "while following, the draw and the loop together stay within the budget";
        EXPECT_LT (worstLate, 1e-6);
    }

    INSTANTIATE_TEST_SUITE_P (Cases, RateLoopFollow, ::testing::Values (
        // A sender on time: its first measure is good enough to hand over at once.
        FollowCase { "onTime", 30.0, 0.0, 2.4 },
        FollowCase { "onTimeBiased10ppm", 30.0, 10.0, 2.4 },
        FollowCase { "onTimeBiasedMinus20ppm", 30.0, -20.0, 2.4 },
        // Blocks landing up to milliseconds late: the wide loop holds on until the fits are good.
        FollowCase { "late", 200.0, 0.0, 16.0 }),
        [] (const auto& testParam) { return std::string (testParam.param.name); });

    // The wide gear (a late sender: the quick fits' first measure too rough to follow) locks only
    // once the full fits are good and the fill agrees with them: a bias that their scatter
    // hides shows as what the wide proportional term makes up.
    struct ShiftCase { const char* name; double fitBiasPpm; bool shifts; };

    class RateLoopShift : public ::testing::TestWithParam<ShiftCase> {};

    TEST_P (RateLoopShift, WaitsForTheFillToAgreeWithTheFits)
    {
        const auto c = GetParam();
        const double d = 120e-6, dt = 256.0 / 48000.0;
        const RateLoop::Measure quick { d + c.fitBiasPpm * 1e-6, 2.0 * RateLoop::quickSigma };
        RateLoop loop;
        double e = 0.0;

        for (double t = dt; t < 20.0; t += dt)
        {
            const double sigma = 50e-6 / std::pow (t, 1.5);   // alone, it allows the shift from 4 s on
            loop.follow (quick, { d + c.fitBiasPpm * 1e-6, sigma });
            const double correction = loop.update (e, dt);
            e += (d - correction) * dt;
        }

        EXPECT_EQ (loop.isLocked(), c.shifts);

        if (loop.isLocked())
        {
            // What the narrow loop starts from is the fits' measure: within the bias of the truth.
            EXPECT_NEAR (loop.integral(), d, std::abs (c.fitBiasPpm) * 1e-6 + 1e-7);
        }
        else
        {
            // The wide loop holds the fill meanwhile, its proportional term making up the bias.
            EXPECT_NEAR (loop.correction(), d, 1e-7);
        }
    }

    INSTANTIATE_TEST_SUITE_P (Cases, RateLoopShift, ::testing::Values (
        ShiftCase { "unbiased", 0.0, true },
        ShiftCase { "biased10ppm", 10.0, true },      // walked off at 0.5 ppm/s: within the budget
        ShiftCase { "biased30ppm", 30.0, false },     // 1.5 ppm/s: a chirp a clean tone hears
        ShiftCase { "biasedMinus30ppm", -30.0, false }),
        [] (const auto& testParam) { return std::string (testParam.param.name); });

    // A sender 500 ppm off: the loop acquires alone for the two seconds before the fits have a
    // measure, displacing the fill by some 0.4 ms. The first measure must not swing the ratio
    // to walk that back at once (the wide proportional term would: by 400 ppm), the shift must
    // not move it, and afterwards it bends within the budget while the displacement is walked
    // back.
    TEST (RateLoop, AFarSenderIsSeededWithoutASwingAndShiftsWithoutAStep)
    {
        const double d = 500e-6, dt = 256.0 / 48000.0, measuredFrom = 2.3;
        RateLoop loop;
        double e = 0.0, worstAfterMeasure = 0.0, stepAtShift = -1.0, worstBend = 0.0, lastSecond = 0.0, lastCorrection = 0.0;
        bool wasLocked = false;

        for (double t = dt; t < 300.0; t += dt)
        {
            if (t >= measuredFrom)
            {
                const double before = loop.correction();
                const RateLoop::Measure fits { d + 4e-6, 50e-6 / std::pow (t, 1.5) };
                loop.follow (fits, fits);

                if (loop.isLocked() && ! wasLocked)
                {
                    stepAtShift = std::abs (loop.correction() - before);
                    lastSecond = t;
                    lastCorrection = loop.correction();
                }
                wasLocked = loop.isLocked();
            }

            const double correction = loop.update (e, dt);
            e += (d - correction) * dt;

            if (t >= measuredFrom)
                worstAfterMeasure = std::max (worstAfterMeasure, std::abs (correction - d));

            if (wasLocked && t - lastSecond >= 1.0)
            {
                worstBend = std::max (worstBend, std::abs (correction - lastCorrection) / (t - lastSecond));
                lastSecond = t;
                lastCorrection = correction;
            }
        }

        ASSERT_TRUE (loop.isLocked());
        EXPECT_LT (stepAtShift, 1e-9) << "the ratio moved at the shift";
        EXPECT_LT (worstAfterMeasure, 30e-6) << "the first measure swung the ratio";
        EXPECT_LT (worstBend, RateLoop::bendBudget);
        EXPECT_NEAR (e, 0.0, 20e-6) << "the displacement walked back";
    }
}
