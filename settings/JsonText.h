#pragma once

// settings.json is shared with the companion application, which writes its numbers with at
// most 15 decimal places. JUCE 7's JSON::toString ignores its decimal-places argument and
// writes 16 to 20, so the numbers are formatted here and everything else stays JUCE's.

#include <juce_core/juce_core.h>

namespace vellumtone
{

/** value as one line of JSON, exactly as JSON::toString (value, true, 15) writes it when the
    decimal limit is honoured:
    - a double whose magnitude is at least 1e6 or at most 1e-5, or that holds an integer value,
      is written as JUCE always writes it ("364.0");
    - any other double in fixed notation with 15 decimal places, correctly rounded, trailing
      zeros dropped but one digit kept after the point ("0.649999976158142", "1.5"). */
juce::String formatJson (const juce::var& value);

/** The number rule above for one double (finite). */
juce::String formatJsonDouble (double value);

} // namespace vellumtone
