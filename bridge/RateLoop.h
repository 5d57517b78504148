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
// with the fill's noise). Once the fits' standard error s is small enough for the narrow loop,
// and the fill is on target, it shifts down for good: the integrator is the loop's own from then on and the fits are not
// looked at again. "Small enough" is a leftover error of 3 s moving the fill by at most
// fillBudget at the narrow bandwidth (a critically damped loop's peak fill error after a step X
// in d is X / (e wn)): s < 11 ppm. Narrow, its bend is Kp X for a leftover error X (0.6 ppm/s
// at 11 ppm) and Ki e for a fill error e (0.6 ppm/s at 1 ms), a fraction of that in the steady
// state.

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
    static constexpr double fillBudget = 0.0005;   // s: the fill error a 3-sigma error of the fits may cause
    static constexpr double onTarget = 0.0001;     // s: the filtered fill error the loop shifts down at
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

        if (3.0 * sigma / (std::exp (1.0) * fillBudget) <= narrowOmega && std::abs (filtered) <= onTarget)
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
