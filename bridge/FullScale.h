#pragma once

// What a sample may be on its way through the bridge. A sender's samples come from a segment
// anyone of the user's processes can write: a non-finite one becomes silence, and so does one
// too small to be a normal float (-758 dB, and each costs the resampler's filter a slow path);
// everything else is held to full scale, [-1, 1], as the servers' float formats mean it. What
// leaves for the server is held there too: the filter's ripple carries a full-scale step past
// it.
//
// Both work on the float's bits, without a branch: for floats of one sign, the order of their
// magnitudes is the order of their bits as integers, so holding the magnitude's bits to 1.0f's
// holds the sample to full scale (an infinity or a NaN included), and the exponent's bits tell
// a normal float from the rest.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vellumtone
{

namespace fullScaleBits
{
    constexpr std::uint32_t sign = 0x80000000u, magnitude = 0x7fffffffu, exponent = 0x7f800000u;
    constexpr std::uint32_t one = std::bit_cast<std::uint32_t> (1.0f);
}

/** A sample held to [-1, 1]; a NaN becomes +-1. */
inline float heldToFullScale (float x) noexcept
{
    using namespace fullScaleBits;
    const auto bits = std::bit_cast<std::uint32_t> (x);
    return std::bit_cast<float> ((bits & sign) | std::min (bits & magnitude, one));
}

/** A sample from outside, made fit to feed: 0 for NaN, the infinities, zero and denormals; the
    rest held to [-1, 1]. */
inline float fitSample (float x) noexcept
{
    using namespace fullScaleBits;
    const std::uint32_t e = std::bit_cast<std::uint32_t> (x) & exponent;
    const std::uint32_t keep = 0u - (std::uint32_t) ((e != 0u) & (e != exponent));
    return std::bit_cast<float> (std::bit_cast<std::uint32_t> (heldToFullScale (x)) & keep);
}

/** Copies n samples from outside, made fit to feed. */
inline void copyFit (const float* from, float* to, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        to[i] = fitSample (from[i]);
}

/** Holds n samples to full scale, in place. */
inline void holdToFullScale (float* x, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        x[i] = heldToFullScale (x[i]);
}

} // namespace vellumtone
