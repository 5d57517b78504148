// The loop alone on its plant (the fill error e obeys de/dt = d - c), fed a clock fit whose
// standard error shrinks as fits' do (as the time measured to the power 1.5) while its bias
// stays: it shifts down only when the fit also agrees with what holds the fill.

#include "bridge/RateLoop.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vellumtone;

namespace
{
    struct ShiftCase { const char* name; double fitBiasPpm; bool shifts; };

    class RateLoopShift : public ::testing::TestWithParam<ShiftCase> {};

    TEST_P (RateLoopShift, WaitsForTheFillToAgreeWithTheFits)
    {
        const auto c = GetParam();
        const double d = 120e-6, dt = 256.0 / 48000.0;
        RateLoop loop;
        double e = 0.0;

        for (double t = dt; t < 20.0; t += dt)
        {
            const double sigma = 50e-6 / std::pow (t, 1.5);   // alone, it allows the shift from 4 s on
            loop.follow (d + c.fitBiasPpm * 1e-6, sigma);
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
}
