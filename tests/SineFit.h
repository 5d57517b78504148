#pragma once

// THD+N of a recorded tone: the best-fitting sine (frequency, amplitude, phase, offset, by least
// squares) is taken out, and what is left, noise and distortion together, is compared with it.

#include <cmath>
#include <vector>

namespace vellumtone::test
{

struct SineFit
{
    double frequency = 0.0;   // cycles per sample
    double amplitude = 0.0;
    double residualRms = 0.0;

    double thdPlusNoiseDb() const { return 20.0 * std::log10 (residualRms / (amplitude / std::sqrt (2.0))); }
};

/** The three-parameter fit at a fixed frequency: returns the residual RMS and the amplitude. */
inline SineFit fitAt (const std::vector<float>& x, double frequency)
{
    double s[3][3] = {}, r[3] = {};
    const double w = 2.0 * 3.14159265358979323846 * frequency;

    for (size_t i = 0; i < x.size(); ++i)
    {
        const double basis[3] = { std::sin (w * (double) i), std::cos (w * (double) i), 1.0 };
        for (int a = 0; a < 3; ++a)
        {
            r[a] += basis[a] * x[i];
            for (int b = 0; b < 3; ++b)
                s[a][b] += basis[a] * basis[b];
        }
    }

    // Gaussian elimination on the 3x3 normal equations.
    for (int c = 0; c < 3; ++c)
        for (int row = c + 1; row < 3; ++row)
        {
            const double f = s[row][c] / s[c][c];
            for (int k = c; k < 3; ++k)
                s[row][k] -= f * s[c][k];
            r[row] -= f * r[c];
        }

    double p[3];
    for (int c = 2; c >= 0; --c)
    {
        p[c] = r[c];
        for (int k = c + 1; k < 3; ++k)
            p[c] -= s[c][k] * p[k];
        p[c] /= s[c][c];
    }

    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double e = x[i] - (p[0] * std::sin (w * (double) i) + p[1] * std::cos (w * (double) i) + p[2]);
        sum += e * e;
    }

    return { frequency, std::hypot (p[0], p[1]), std::sqrt (sum / (double) x.size()) };
}

/** The fit with the frequency found too, starting from a guess within a percent or so. */
inline SineFit fitSine (const std::vector<float>& x, double guess)
{
    // A coarse scan first (the residual has side dips away from the tone), then a golden-section
    // search in the dip around the best point.
    const double step = guess * 0.02 / 200.0;
    double best = guess * 0.99, bestResidual = 1e300;

    for (int k = 0; k <= 200; ++k)
    {
        const double f = guess * 0.99 + step * k;
        if (const double residual = fitAt (x, f).residualRms; residual < bestResidual)
        {
            best = f;
            bestResidual = residual;
        }
    }

    double lo = best - step, hi = best + step;
    const double g = (std::sqrt (5.0) - 1.0) / 2.0;

    for (int i = 0; i < 60; ++i)
    {
        const double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
        if (fitAt (x, a).residualRms < fitAt (x, b).residualRms)
            hi = b;
        else
            lo = a;
    }

    return fitAt (x, (lo + hi) / 2.0);
}

} // namespace vellumtone::test
