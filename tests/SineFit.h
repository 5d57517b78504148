#pragma once

// THD+N of a recorded tone: the best-fitting sine (frequency, amplitude, phase, offset, by least
// squares) is taken out, and what is left, noise and distortion together, is compared with it.

#include <algorithm>
#include <cmath>
#include <cstddef>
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

namespace detail
{
    /** The normal equations (s, r) of the least-squares fit of x to N columns, which
        `basis (t, sine, cosine, columns)` gives for each sample, t samples from `origin`, with the
        sine and cosine of the frequency's phase there; returns the sum of x^2. The sine and
        cosine come from a phasor turned one step per sample, so the fit is one pass. */
    template <std::size_t N, typename Basis>
    double normalEquations (const std::vector<float>& x, double frequency, double origin, double (&s)[N][N], double (&r)[N],
                            Basis&& basis)
    {
        const double w = 2.0 * 3.14159265358979323846 * frequency, stepC = std::cos (w), stepS = std::sin (w);
        double c = 1.0, sn = 0.0, xx = 0.0;

        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = (double) i - origin;

            if ((i & 4095) == 0)   // re-seeded now and then, so rounding can't build up
            {
                c = std::cos (w * t);
                sn = std::sin (w * t);
            }

            double columns[N];
            basis (t, sn, c, columns);
            const double v = x[i];
            xx += v * v;
            for (std::size_t a = 0; a < N; ++a)
            {
                r[a] += columns[a] * v;
                for (std::size_t b = a; b < N; ++b)
                    s[a][b] += columns[a] * columns[b];
            }

            const double nextC = c * stepC - sn * stepS;
            sn = sn * stepC + c * stepS;
            c = nextC;
        }

        for (std::size_t a = 0; a < N; ++a)
            for (std::size_t b = 0; b < a; ++b)
                s[a][b] = s[b][a];

        return xx;
    }

    /** The first n unknowns of s p = r, by Gaussian elimination (s and r are used up). Normal
        equations are symmetric and positive definite, so no pivoting is needed. */
    template <std::size_t N>
    void solve (double (&s)[N][N], double (&r)[N], int n, double (&p)[N])
    {
        for (int col = 0; col < n; ++col)
            for (int row = col + 1; row < n; ++row)
            {
                const double f = s[row][col] / s[col][col];
                for (int k = col; k < n; ++k)
                    s[row][k] -= f * s[col][k];
                r[row] -= f * r[col];
            }

        for (int col = n - 1; col >= 0; --col)
        {
            p[col] = r[col];
            for (int k = col + 1; k < n; ++k)
                p[col] -= s[col][k] * p[k];
            p[col] /= s[col][col];
        }
    }
}

/** The three-parameter fit at a fixed frequency: returns the residual RMS and the amplitude.
    The residual comes from the normal equations (sum x^2 - p.r), so a fit is one pass over the
    samples. */
inline SineFit fitAt (const std::vector<float>& x, double frequency)
{
    double s[3][3] = {}, r[3] = {}, p[3] = {};
    const double xx = detail::normalEquations (x, frequency, 0.0, s, r, [] (double, double sn, double c, double (&columns)[3]) {
        columns[0] = sn;
        columns[1] = c;
        columns[2] = 1.0;
    });

    const double rr[3] = { r[0], r[1], r[2] };
    detail::solve (s, r, 3, p);

    const double sum = std::max (0.0, xx - (p[0] * rr[0] + p[1] * rr[1] + p[2] * rr[2]));
    return { frequency, std::hypot (p[0], p[1]), std::sqrt (sum / (double) x.size()) };
}

/** The golden-section search for the best frequency in [lo, hi], where the residual has one dip. */
inline SineFit goldenFit (const std::vector<float>& x, double lo, double hi, int steps)
{
    const double g = (std::sqrt (5.0) - 1.0) / 2.0;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    double fa = fitAt (x, a).residualRms, fb = fitAt (x, b).residualRms;

    for (int i = 0; i < steps; ++i)
    {
        if (fa < fb)
        {
            hi = b;
            b = a;
            fb = fa;
            a = hi - g * (hi - lo);
            fa = fitAt (x, a).residualRms;
        }
        else
        {
            lo = a;
            a = b;
            fa = fb;
            b = lo + g * (hi - lo);
            fb = fitAt (x, b).residualRms;
        }
    }

    return fitAt (x, (lo + hi) / 2.0);
}

/** The minimum goldenFit finds in [lo, hi], in a handful of passes instead of its dozens:
    Gauss-Newton steps on the four-parameter fit (sine, cosine, offset and frequency) from the
    middle of the interval. Time runs from the middle of x, so the frequency's column is nearly
    orthogonal to the others. Where the steps do not settle inside the interval (no tone to
    speak of), the golden-section search decides. */
inline SineFit bestFitIn (const std::vector<float>& x, double lo, double hi, int steps)
{
    const double twoPi = 2.0 * 3.14159265358979323846, middle = 0.5 * ((double) x.size() - 1.0);
    double frequency = 0.5 * (lo + hi), a = 0.0, b = 0.0;

    for (int pass = 0; pass < 10; ++pass)
    {
        // The first pass fits sine, cosine and offset alone (a and b are still 0, so the
        // frequency's column is too); each later one steps the frequency as well.
        double s[4][4] = {}, r[4] = {}, p[4] = {};
        detail::normalEquations (x, frequency, middle, s, r, [a, b] (double t, double sn, double c, double (&columns)[4]) {
            columns[0] = sn;
            columns[1] = c;
            columns[2] = 1.0;
            columns[3] = t * (a * c - b * sn);
        });
        detail::solve (s, r, pass == 0 ? 3 : 4, p);
        a = p[0];
        b = p[1];

        if (pass == 0)
            continue;

        const double step = p[3] / twoPi;
        frequency += step;

        if (! std::isfinite (frequency) || frequency < lo || frequency > hi)
            break;
        if (std::abs (step) <= 1e-10 * frequency)
            return fitAt (x, frequency);
    }

    return goldenFit (x, lo, hi, steps);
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

    return goldenFit (x, best - step, best + step, 60);
}

/** The fit with the frequency found near a guess within a few hundred ppm: a line through the
    tone's phase (mixed down with the guess, averaged a cycle at a time) gives the frequency to
    a few ppm, and the best fit 10 ppm either side of it finishes the job. A few passes instead
    of fitSine's hundreds, for scanning long recordings. */
inline SineFit fitSineQuick (const std::vector<float>& x, double guess)
{
    const double twoPi = 2.0 * 3.14159265358979323846;
    const auto cycle = std::max<size_t> (1, (size_t) std::lround (1.0 / guess));
    const double w = twoPi * guess;
    double sumT = 0.0, sumP = 0.0, sumTT = 0.0, sumTP = 0.0, previous = 0.0, unwrapped = 0.0;
    size_t chunks = 0;

    for (size_t start = 0; start + cycle <= x.size(); start += cycle, ++chunks)
    {
        double re = 0.0, im = 0.0;
        for (size_t i = start; i < start + cycle; ++i)
        {
            re += x[i] * std::cos (w * (double) i);
            im -= x[i] * std::sin (w * (double) i);
        }

        const double phase = std::atan2 (im, re);
        if (chunks > 0)
            unwrapped += std::remainder (phase - previous, twoPi);
        previous = phase;

        const double t = (double) start + 0.5 * (double) cycle;
        sumT += t;
        sumP += unwrapped;
        sumTT += t * t;
        sumTP += t * unwrapped;
    }

    if (chunks < 2)
        return fitAt (x, guess);

    const double n = (double) chunks, centre = guess + (n * sumTP - sumT * sumP) / (n * sumTT - sumT * sumT) / twoPi;
    return bestFitIn (x, centre * (1.0 - 1e-5), centre * (1.0 + 1e-5), 30);
}

/** Every `window` samples of x from `from` to `to`, `hop` apart, that `accept (start, end)`
    lets through, fitted: the worst fit and where, how many were judged and how many missed
    -90 dB. */
struct WindowScan
{
    SineFit worst { 0.0, 1.0, 0.0 };
    size_t worstAt = 0;
    int windows = 0, over90 = 0;
};

template <typename Accept>
WindowScan scanWindows (const std::vector<float>& x, double guess, size_t from, size_t to, size_t window, size_t hop, Accept&& accept)
{
    WindowScan scan;

    for (size_t a = from; a + window <= std::min (to, x.size()); a += hop)
    {
        if (! accept (a, a + window))
            continue;

        ++scan.windows;
        const auto fit = fitSineQuick ({ x.begin() + (long) a, x.begin() + (long) (a + window) }, guess);
        scan.over90 += fit.thdPlusNoiseDb() >= -90.0 ? 1 : 0;

        if (fit.residualRms / fit.amplitude > scan.worst.residualRms / scan.worst.amplitude)
        {
            scan.worst = fit;
            scan.worstAt = a;
        }
    }

    return scan;
}

inline WindowScan scanWindows (const std::vector<float>& x, double guess, size_t from, size_t to, size_t window, size_t hop)
{
    return scanWindows (x, guess, from, to, window, hop, [] (size_t, size_t) { return true; });
}

} // namespace vellumtone::test
