#pragma once

// Rates a header may carry: every rate a host runs at, and what a broken or hostile sender
// can write instead. A reader takes the first kind as they are and the second as "unknown".

#include <limits>

namespace vellumtone::test
{

struct HeaderRate
{
    const char* name;
    double rate;
    bool known;   // a reader uses it as it stands; otherwise it reads as 0.0
};

inline constexpr HeaderRate headerRates[] = {
    { "zero", 0.0, false },
    { "denormal", std::numeric_limits<double>::denorm_min(), false },
    { "1e-300", 1e-300, false },
    { "999.9 Hz", 999.9, false },
    { "NaN", std::numeric_limits<double>::quiet_NaN(), false },
    { "infinity", std::numeric_limits<double>::infinity(), false },
    { "minus infinity", -std::numeric_limits<double>::infinity(), false },
    { "-48 kHz", -48000.0, false },
    { "just over 1 MHz", 1'000'000.5, false },
    { "2 MHz", 2e6, false },
    { "1e300", 1e300, false },
    { "largest double", std::numeric_limits<double>::max(), false },
    { "1 kHz", 1000.0, true },
    { "8 kHz", 8000.0, true },
    { "11.025 kHz", 11025.0, true },
    { "44.1 kHz", 44100.0, true },
    { "48 kHz", 48000.0, true },
    { "fractional", 47999.75, true },
    { "88.2 kHz", 88200.0, true },
    { "96 kHz", 96000.0, true },
    { "176.4 kHz", 176400.0, true },
    { "192 kHz", 192000.0, true },
    { "384 kHz", 384000.0, true },
    { "768 kHz", 768000.0, true },
    { "1 MHz", 1'000'000.0, true },
};

} // namespace vellumtone::test
