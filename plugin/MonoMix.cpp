#include "MonoMix.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

#if defined (__SSE2__) || defined (_M_X64)
 #include <emmintrin.h>
 #define VT_MONO_MIX_SSE 1
#else
 #define VT_MONO_MIX_SSE 0
#endif

namespace vellumtone
{
namespace
{
    /** Sets every sample that is not finite to 0 and returns the largest magnitude left. */
    float silenceNonFinite (float* mono, int n) noexcept
    {
        float peak = 0.0f;

        for (int i = 0; i < n; ++i)
        {
            if (! std::isfinite (mono[i]))
                mono[i] = 0.0f;

            peak = std::max (peak, std::abs (mono[i]));
        }

        return peak;
    }

    template <bool twoChannels, bool withGain>
    float fusedMix (const float* left, const float* right, int n, float gain, float* mono) noexcept
    {
        int i = 0;
        float peak = 0.0f;
        float poison = 0.0f;   // sum of sample * 0: NaN exactly when a sample is not finite

       #if VT_MONO_MIX_SSE
        const __m128 half = _mm_set1_ps (0.5f);
        const __m128 g = _mm_set1_ps (gain);
        const __m128 signBit = _mm_set1_ps (-0.0f);
        const __m128 zero = _mm_setzero_ps();
        __m128 peaks = _mm_setzero_ps();
        __m128 poisons = _mm_setzero_ps();

        for (; i + 4 <= n; i += 4)
        {
            __m128 m = _mm_loadu_ps (left + i);

            if constexpr (twoChannels)
                m = _mm_mul_ps (_mm_add_ps (m, _mm_loadu_ps (right + i)), half);

            if constexpr (withGain)
                m = _mm_mul_ps (m, g);

            _mm_storeu_ps (mono + i, m);
            peaks = _mm_max_ps (peaks, _mm_andnot_ps (signBit, m));
            poisons = _mm_add_ps (poisons, _mm_mul_ps (m, zero));
        }

        alignas (16) float lanes[4];
        _mm_store_ps (lanes, peaks);
        peak = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
        _mm_store_ps (lanes, poisons);
        poison = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
       #endif

        for (; i < n; ++i)
        {
            float m = left[i];

            if constexpr (twoChannels)
                m = (m + right[i]) * 0.5f;

            if constexpr (withGain)
                m *= gain;

            mono[i] = m;
            peak = std::max (peak, std::abs (m));
            poison += m * 0.0f;
        }

        return poison == 0.0f ? peak : silenceNonFinite (mono, n);
    }
} // namespace

float mixToMono (const float* const* channels, int numChannels, int first, int numSamples,
                 float gain, bool applyGain, float* mono) noexcept
{
    if (numSamples < 1 || numChannels < 1 || first < 0)
        return 0.0f;

    const float* const left = channels[0] + first;

    if (numChannels == 2)
    {
        const float* const right = channels[1] + first;
        return applyGain ? fusedMix<true, true>  (left, right, numSamples, gain, mono)
                         : fusedMix<true, false> (left, right, numSamples, gain, mono);
    }

    if (numChannels == 1)
        return applyGain ? fusedMix<false, true>  (left, nullptr, numSamples, gain, mono)
                         : fusedMix<false, false> (left, nullptr, numSamples, gain, mono);

    // More channels than any supported layout has: plain passes, same arithmetic.
    juce::FloatVectorOperations::copy (mono, left, numSamples);

    for (int channel = 1; channel < numChannels; ++channel)
        juce::FloatVectorOperations::add (mono, channels[channel] + first, numSamples);

    juce::FloatVectorOperations::multiply (mono, 1.0f / static_cast<float> (numChannels), numSamples);

    if (applyGain)
        juce::FloatVectorOperations::multiply (mono, gain, numSamples);

    return silenceNonFinite (mono, numSamples);
}

float rampGain (float* mono, int first, int numSamples, int blockLength, float from, float to) noexcept
{
    if (numSamples < 1 || first < 0 || blockLength < first + numSamples)
        return 0.0f;

    const float perSample = 1.0f / static_cast<float> (blockLength);

    for (int i = 0; i < numSamples; ++i)
    {
        const int k = first + i + 1;
        const float t = k == blockLength ? 1.0f : static_cast<float> (k) * perSample;
        mono[i] *= from * (1.0f - t) + to * t;
    }

    return silenceNonFinite (mono, numSamples);
}

} // namespace vellumtone
