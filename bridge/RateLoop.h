#pragma once

// The loop that steers a bridge's resampling ratio: a type-2 phase-locked loop whose phase is
// the buffer's fill. Its error e is the fill less its target, in seconds; its output c is the
// relative correction of the ratio (consume input 1 + c times as fast as nominal). The fill
// obeys de/dt = d - c, where d is the clocks' true difference; with
//
//     c = Kp ef + I,   dI/dt = Ki ef,   ef = e through a first-order low-pass at wf,
//
// and Kp = 2 zeta wn, Ki = wn^2, it is the textbook second-order loop (s^2 + Kp s + Ki), its
// low-pass a pole well above it: no steady-state error in the fill for any constant d, and
// none in the ratio for a fill target that ramps.
//
// It locks in two gears, as a frequency-aided PLL does. While the clock fits are rough, the
// integrator is pinned to their measure of d and the loop is wide, so the fill stays on target
// (the proportional term takes up what the fits get wrong, at the cost of a ratio that moves
// with the fill's noise). Once the fits are good enough for the narrow loop, and the fill
// agrees, it shifts down for good: the integrator is the loop's own from then on and the fits
// are not looked at again. "Good enough": walking off what they may still be wrong by (3 s,
// their standard error s three times over) bends the narrow ratio by at most bendBudget.
// "Agrees": so would walking off what the wide loop's proportional term makes up for, which
// is the fits' error as the fill shows it (a biased fit whose scatter looks small). The
// narrow loop bends by Kp X for a leftover error X and by Ki e for a fill error e: 0.5 ppm/s
// at X = 10 ppm (s = 3.3 ppm), 0.6 ppm/s at e = 1 ms, and a fraction of that in the steady
// state. (A ratio bending at 0.5 ppm/s leaves a 1 kHz tone about -90 dB from a steady one over
// half a second.) Its fill excursion for X is X / (e wn): 0.15 ms.

#include <algorithm>
#include <cmath>

namespace vellumtone
{

class RateLoop
{
public:
    static constexpr double zeta = 1.0;
    static constexpr double narrowOmega = 0.025;   // rad/s (4 mHz): the loop once the clocks are known
    static constexpr double wideOmega = 0.5;       // rad/s (80 mHz): while locking
    static constexpr double filterOmegaPerOmega = 5.0;
    static constexpr double bendBudget = 1.0e-6;   // per second: the bend a 3-sigma error of the fits may cause
    static constexpr double limit = 0.01;          // 1 %: far beyond any two crystals

    /** The fill was just put on its target (a splice): the filtered error starts again from
        none, so the proportional term stops answering what the splice mended. */
    void filledToTarget() noexcept { filtered = 0.0; }

    /** While locking: the clock fits' measure of the clocks' difference and its standard error
        (both relative). Ignored once locked. */
    void follow (double correction, double sigma) noexcept
    {
        if (locked || ! std::isfinite (sigma))
            return;

        integrator = std::clamp (correction, -limit, limit);

        // Held by the wide loop, the fill settles where its proportional term makes up what the
        // fits get wrong: that term is their error as the fill shows it, and walking it off must
        // fit the same budget.
        const double narrowGain = 2.0 * zeta * narrowOmega, leftover = 2.0 * zeta * wideOmega * filtered;

        if (narrowGain * 3.0 * sigma <= bendBudget && narrowGain * std::abs (leftover) <= bendBudget)
        {
            omega = narrowOmega;
            locked = true;
        }
    }

    /** One step of dt seconds with fill error e (seconds, positive: too full). Returns c. */
    double update (double e, double dt) noexcept
    {
        filtered += std::min (dt * filterOmegaPerOmega * omega, 1.0) * (e - filtered);
        integrator = std::clamp (integrator + omega * omega * filtered * dt, -limit, limit);
        return correction();
    }

    double correction() const noexcept { return std::clamp (integrator + 2.0 * zeta * omega * filtered, -limit, limit); }
    double integral() const noexcept { return integrator; }
    double filteredError() const noexcept { return filtered; }
    bool isLocked() const noexcept { return locked; }

private:
    double omega = wideOmega, integrator = 0.0, filtered = 0.0;
    bool locked = false;
};

} // namespace vellumtone
