#pragma once

// The loop that steers a bridge's resampling ratio: a type-2 phase-locked loop whose phase is
// the buffer's fill. Its error e is the fill less its target, in seconds; its output c is the
// relative correction of the ratio (consume input 1 + c times as fast as nominal). The fill
// obeys de/dt = d - c, where d is the clocks' true difference; with
//
//     c = Kp ef + I,   dI/dt = Ki ef,   ef = (e - r) through a first-order low-pass at wf,
//
// and Kp = 2 zeta wn, Ki = wn^2, it is the textbook second-order loop (s^2 + Kp s + Ki), its
// low-pass a pole well above it: no steady-state error in the fill for any constant d, and
// none in the ratio for a fill target that ramps.
//
// The clock fits aid it, as a frequency-aided PLL's frequency detector does. There are two of
// them: quick fits through the earliest arrival of every quarter second, which have a measure
// two seconds after a sender starts, and full fits through quarters of at least 32 arrivals,
// later and steadier where a sender's blocks land milliseconds late (see ArrivalClock). Until
// the quick fits' first measure the loop acquires alone, wide, and a sender far off displaces
// the fill by d / (e wn) meanwhile (0.4 ms at 500 ppm). That first measure chooses one of two
// gears, and both end locked.
//
// Following, if it is within quickSigma (a sender whose blocks land on time): the loop is
// narrow at once, so the wide loop's noise stays out of the tone from then on. The integrator
// is pinned to the measure, and the fill as it then stands becomes the loop's reference r, so
// that the displacement is not chased. The quick fits then draw the integrator towards their
// measure at followOmega, but only as fast as the loop's own answer to the fill leaves room
// for within bendBudget (while the ratio is off, both move it the same way), so that however
// the fits still wander (by their standard error from quarter to quarter, 5 to 15 ppm then),
// the ratio bends no faster than a clean tone allows: 1 ppm/s leaves a 1 kHz tone about
// -85 dB from a steady one over half a second.
//
// Wide, otherwise: the integrator is pinned to the full fits' measure whenever there is one,
// and the proportional term holds the fill (it takes up what the fits get wrong, at the cost
// of a ratio that moves with the fill's noise). Early plain quarters of a late sender would
// weigh on its slope for long; the full fits have none.
//
// Locked, for good: the fits are not looked at again, r returns to zero, and the integral term
// walks its displacement back (a bend of Ki r: 0.25 ppm/s at 0.4 ms). From following, once the
// quick fits are good and the integrator has reached them: that lock does not move the ratio.
// From wide, once the full fits are good and the fill agrees with them: the ratio steps then,
// by the wide proportional term less the narrow one (2 zeta (wideOmega - narrowOmega) ef), which
// "agrees" keeps small. "Good": walking off what they may still be wrong by
// (three standard errors s) bends the narrow ratio by at most bendBudget. "Agrees": so would
// walking off what the wide proportional term makes up for, which is the fits' error as the
// fill shows it (a biased fit whose scatter looks small). The narrow loop bends by Kp X for a
// leftover error X and by Ki e for a fill error e: 0.5 ppm/s at X = 10 ppm, 0.6 ppm/s at e =
// 1 ms, and a fraction of that in the steady state. Its fill excursion for X is X / (e wn):
// 0.15 ms at 10 ppm.

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellumtone
{

class RateLoop
{
public:
    static constexpr double zeta = 1.0;
    static constexpr double narrowOmega = 0.025;   // rad/s (4 mHz): the loop from the hand-over on
    static constexpr double wideOmega = 0.5;       // rad/s (80 mHz): while the fits are rough
    static constexpr double filterOmegaPerOmega = 5.0;
    static constexpr double followOmega = 1.0;     // rad/s: how fast the fits draw the integrator while it follows them
    static constexpr double bendBudget = 1.0e-6;   // per second: the most the ratio may bend by while the fits steer it
    static constexpr double quickSigma = 40.0e-6;  // a first measure this good is handed over at once
    static constexpr double limit = 0.01;          // 1 %: far beyond any two crystals

    /** The fill was just put on its target (a splice): the filtered error starts again from
        none, so the proportional term stops answering what the splice mended. */
    void filledToTarget() noexcept
    {
        filtered = 0.0;
        reference = 0.0;
    }

    /** A clock fits' measure of the clocks' difference and its standard error (both relative;
        an infinite error: nothing measured yet). */
    struct Measure
    {
        double value = 0.0, sigma = std::numeric_limits<double>::infinity();
    };

    /** Until locked: the quick fits' measure (plain quarters from the start: measured two
        seconds in) and the full fits' (quarters of 32 arrivals: later, and steadier where
        arrivals scatter). The quick fits' first measure chooses the gear; the full fits steer
        the wide one. Ignored once locked. */
    void follow (Measure quick, Measure full) noexcept
    {
        if (gear == Gear::locked)
            return;

        const double narrowGain = 2.0 * zeta * narrowOmega;
        const auto good = [narrowGain] (double sigma) { return narrowGain * 3.0 * sigma <= bendBudget; };

        if (gear == Gear::wide)
        {
            if (! chosen && std::isfinite (quick.sigma))
            {
                chosen = true;

                if (quick.sigma <= quickSigma)
                {
                    fit = integrator = std::clamp (quick.value, -limit, limit);
                    reference = filtered;
                    filtered = 0.0;
                    omega = narrowOmega;
                    gear = Gear::following;
                    return;
                }
            }

            if (! std::isfinite (full.sigma))
                return;

            integrator = std::clamp (full.value, -limit, limit);

            // Held by the wide loop, the fill settles where its proportional term makes up what
            // the fits get wrong: that term is their error as the fill shows it, and walking it
            // off must fit the budget too.
            if (good (full.sigma) && narrowGain * std::abs (2.0 * zeta * wideOmega * filtered) <= bendBudget)
            {
                omega = narrowOmega;
                lock();
            }

            return;
        }

        if (! std::isfinite (quick.sigma))
            return;

        fit = std::clamp (quick.value, -limit, limit);

        if (good (quick.sigma) && std::abs (fit - integrator) <= quick.sigma)
            lock();
    }

    /** One step of dt seconds with fill error e (seconds, positive: too full). Returns c. */
    double update (double e, double dt) noexcept
    {
        const double before = correction();
        filtered += std::min (dt * filterOmegaPerOmega * omega, 1.0) * (e - reference - filtered);
        integrator += omega * omega * filtered * dt;

        // The draw takes what the loop's own answer to the fill leaves of the budget.
        if (gear == Gear::following)
        {
            const double own = correction() - before, room = bendBudget * dt;
            const double draw = followOmega * (fit - integrator) * dt;
            integrator += draw > 0.0 ? std::clamp (draw, 0.0, std::max (0.0, room - own)) : std::clamp (draw, std::min (0.0, -room - own), 0.0);
        }

        integrator = std::clamp (integrator, -limit, limit);
        return correction();
    }

    double correction() const noexcept { return std::clamp (integrator + 2.0 * zeta * omega * filtered, -limit, limit); }
    double integral() const noexcept { return integrator; }
    bool isNarrow() const noexcept { return gear != Gear::wide; }
    bool isLocked() const noexcept { return gear == Gear::locked; }

private:
    enum class Gear { wide, following, locked };

    // The fits are let go of: the reference returns to zero without moving the ratio (at the
    // present omega), and the integral term walks its displacement back.
    void lock() noexcept
    {
        const double applied = correction();
        filtered += reference;
        reference = 0.0;
        integrator = applied - 2.0 * zeta * omega * filtered;
        gear = Gear::locked;
    }

    Gear gear = Gear::wide;
    double omega = wideOmega, integrator = 0.0, filtered = 0.0;
    double reference = 0.0;   // the fill error held while following: where the quick fits' first measure found it
    double fit = 0.0;         // their latest measure
    bool chosen = false;      // the quick fits' first measure has chosen the gear
};

} // namespace vellumtone
