#pragma once

// The loop that keeps a bridge's buffer at its target fill. The clocks' difference is measured
// separately and fed forward (see BridgeEngine); this loop only mends what that leaves: a
// proportional term on the fill error (in seconds), plus an integrator an order of magnitude
// slower that takes up whatever bias the measurement has. It yields the relative correction
// of the resampling ratio.
//
// Every wiggle of the ratio frequency-modulates the audio, and a clean tone needs it to hold
// to a fraction of a ppm over half a second; the fill, on the other hand, may wander by a
// millisecond without harm. So the error is low-passed first (the fill moves in steps as blocks
// and periods come and go), and the loop shifts gear, as PLLs do: it starts wide, to catch the
// first second before the clocks are measured, and narrows to a bandwidth of a few mHz.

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
        const double omega = 2.0 * pi * bandwidth();
        const double smoothing = 1.0 / (3.0 * omega);   // a pole well above the loop's own

        if (! primed)
        {
            filtered = errorSeconds;
            primed = true;
        }

        filtered += std::min (dt / smoothing, 1.0) * (errorSeconds - filtered);
        learned = std::clamp (learned + omega * integratorOmega * filtered * dt, -limit, limit);
        return std::clamp (omega * filtered + learned, -limit, limit);
    }

    /** The loop's bandwidth now, in Hz: wide at first, narrow once it has settled. */
    double bandwidth() const noexcept { return narrowHz + (wideHz - narrowHz) * std::exp (-elapsed / narrowingSeconds); }

    /** Settled close to the narrow bandwidth (within twice it). */
    bool isNarrow() const noexcept { return bandwidth() < 2.0 * narrowHz; }

    /** Moves the learned correction by delta. */
    void shiftLearned (double delta) noexcept { learned = std::clamp (learned + delta, -limit, limit); }

    double smoothedError() const noexcept { return filtered; }

    /** The integrator's share: the part of the clocks' difference not fed forward. */
    double learnedCorrection() const noexcept { return learned; }

    static constexpr double wideHz = 0.1, narrowHz = 0.003, narrowingSeconds = 5.0;
    static constexpr double pi = 3.14159265358979323846;
    static constexpr double integratorOmega = 2.0 * pi * 0.0003;   // ten times below the narrow bandwidth
    static constexpr double limit = 0.01;                          // 1 %: far beyond any two crystals

private:
    double learned = 0.0, filtered = 0.0, elapsed = 0.0;
    bool primed = false;
};

} // namespace vellumtone
