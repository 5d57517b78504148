#pragma once

#include <cmath>

namespace vellumtone
{

/** The linear gain of a trim in dB, computed as juce::Decibels::decibelsToGain does with its
    default floor (single precision, 0 at -100 dB and below). Above about 770.6 dB no float
    holds the result and it comes out infinite; callers decide what that means. */
inline float trimGain (float gainDb) noexcept
{
    return gainDb > -100.0f ? std::pow (10.0f, gainDb * 0.05f) : 0.0f;
}

} // namespace vellumtone
