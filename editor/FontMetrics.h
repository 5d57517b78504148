#pragma once

// A font file carries two pairs of vertical metrics. FreeType (JUCE on Linux) sizes glyphs by
// the hhea ascender + descender; JUCE 7's Windows typeface sizes them by the OS/2 table's
// usWinAscent + usWinDescent. For Jura these differ by about 10 %, so the same font height
// would draw smaller text on Windows. Reading both pairs lets scaledFont correct for it.

#include <cstddef>
#include <optional>

namespace vellumtone
{

struct VerticalMetrics
{
    int hheaAscent = 0, hheaDescent = 0;   // descent as a positive number of font units
    int winAscent = 0, winDescent = 0;

    /** How much larger a height must be on a typeface that sizes by the Windows metrics to
        draw glyphs as large as one that sizes by hhea. */
    double windowsHeightFactor() const noexcept
    {
        const int hhea = hheaAscent + hheaDescent, win = winAscent + winDescent;
        return hhea > 0 && win > 0 ? (double) win / (double) hhea : 1.0;
    }
};

/** Reads the hhea and OS/2 metrics of an OpenType or TrueType file in memory. Empty when
    either table is missing or cut short. */
std::optional<VerticalMetrics> readVerticalMetrics (const void* fontData, std::size_t size) noexcept;

} // namespace vellumtone
