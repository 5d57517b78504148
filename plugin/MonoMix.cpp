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
    template <bool twoChannels, bool withGain>
    float fusedMix (const float* left, const float* right, int n, float gain, float* mono) noexcept
    {
        int i = 0;
        float peak = 0.0f;

       #if VT_MONO_MIX_SSE
        const __m128 half = _mm_set1_ps (0.5f);
        const __m128 g = _mm_set1_ps (gain);
        const __m128 signBit = _mm_set1_ps (-0.0f);
        __m128 peaks = _mm_setzero_ps();

        for (; i + 4 <= n; i += 4)
        {
            __m128 m = _mm_loadu_ps (left + i);

            if constexpr (twoChannels)
                m = _mm_mul_ps (_mm_add_ps (m, _mm_loadu_ps (right + i)), half);

            if constexpr (withGain)
                m = _mm_mul_ps (m, g);

            _mm_storeu_ps (mono + i, m);
            peaks = _mm_max_ps (peaks, _mm_andnot_ps (signBit, m));
        }

        alignas (16) float lanes[4];
        _mm_store_ps (lanes, peaks);
        peak = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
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
        }

        return peak;
    }
} // namespace

float mixToMono (const float* const* channels, int numChannels, int numSamples,
                 float gain, bool applyGain, float* mono) noexcept
{
    if (numSamples < 1 || numChannels < 1)
        return 0.0f;

    if (numChannels == 2)
        return applyGain ? fusedMix<true, true>  (channels[0], channels[1], numSamples, gain, mono)
                         : fusedMix<true, false> (channels[0], channels[1], numSamples, gain, mono);

    if (numChannels == 1)
        return applyGain ? fusedMix<false, true>  (channels[0], nullptr, numSamples, gain, mono)
                         : fusedMix<false, false> (channels[0], nullptr, numSamples, gain, mono);

    // More channels than any supported layout has: plain passes, same arithmetic.
    juce::FloatVectorOperations::copy (mono, channels[0], numSamples);

    for (int channel = 1; channel < numChannels; ++channel)
        juce::FloatVectorOperations::add (mono, channels[channel], numSamples);

    juce::FloatVectorOperations::multiply (mono, 1.0f / static_cast<float> (numChannels), numSamples);

    if (applyGain)
        juce::FloatVectorOperations::multiply (mono, gain, numSamples);

    const auto range = juce::FloatVectorOperations::findMinAndMax (mono, numSamples);
    return std::max (-range.getStart(), range.getEnd());
}

} // namespace vellumtone
