#pragma once

// The loop that keeps a bridge's buffer at its target fill: a PI controller on the fill error
// (in seconds) that yields the relative correction of the resampling ratio. Two clocks that
// disagree by d ppm make the fill drift by d ppm of a second per second; the integrator learns
// exactly that correction, so in steady state the fill sits on its target and the correction
// equals the drift.
//
// The error is low-passed first: the fill moves in steps as blocks and periods come and go,
// and whatever of that reaches the ratio frequency-modulates the audio. And the loop shifts
// gear, as PLLs do: it starts wide, to learn the drift in seconds, and narrows to a bandwidth
// at which the ratio stays still enough for a clean tone (about 1e-7 within half a second).

#include <algorithm>
#include <cmath>

namespace vellumtone
{

class FillLoop
{
public:
    /** Starts afresh from the wide bandwidth (or the narrow one, when the clocks' difference is
        known already); keeps the learned correction, which describes the clocks and not the
        buffer. */
    void reset (double learnedCorrection, bool startNarrow = false) noexcept
    {
        learned = learnedCorrection;
        filtered = 0.0;
        elapsed = startNarrow ? 10.0 * narrowingSeconds : 0.0;
        primed = false;
    }

    /** One step of dt seconds with the measured fill error (seconds, positive = too full).
        Returns the correction c: consume input (1 + c) times as fast as nominal. */
    double update (double errorSeconds, double dt) noexcept
    {
        elapsed += dt;
        const double bandwidth = narrowHz + (wideHz - narrowHz) * std::exp (-elapsed / narrowingSeconds);
        const double omega = 2.0 * pi * bandwidth;
        const double smoothing = 1.0 / (3.0 * omega);   // a pole well above the loop's own

        if (! primed)
        {
            filtered = errorSeconds;
            primed = true;
        }

        filtered += std::min (dt / smoothing, 1.0) * (errorSeconds - filtered);
        learned = std::clamp (learned + omega * omega * filtered * dt, -limit, limit);
        return std::clamp (2.0 * damping * omega * filtered + learned, -limit, limit);
    }

    /** Moves the learned correction by delta: when part of the correction starts coming from
        elsewhere (a measurement of the clocks), the total stays where it was. */
    void shiftLearned (double delta) noexcept { learned = std::clamp (learned + delta, -limit, limit); }

    double smoothedError() const noexcept { return filtered; }

    /** The integrator's share: in steady state, the clocks' relative difference. */
    double learnedCorrection() const noexcept { return learned; }

    static constexpr double wideHz = 0.1, narrowHz = 0.01, narrowingSeconds = 8.0, damping = 0.9;
    static constexpr double limit = 0.01;   // 1 %: far beyond any two crystals

private:
    static constexpr double pi = 3.14159265358979323846;

    double learned = 0.0, filtered = 0.0, elapsed = 0.0;
    bool primed = false;
};

} // namespace vellumtone
