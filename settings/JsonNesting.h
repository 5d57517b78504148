#pragma once

// juce::JSON parses arrays and objects by recursion, a few stack frames per level, so a few
// hundred thousand opening brackets exhaust the stack of the thread that parses. How deeply a
// text nests is found here by reading it the way that parser reads it, step for step but
// without recursion: a quote, an escape or a bracket counts only where the parser takes it as
// one (its strings take either quote; after a '-' it takes any character as a number's first
// digit; it stops at the end of the first value).

#include <juce_core/juce_core.h>

namespace vellumtone
{

enum class JsonNesting
{
    fits,       ///< juce::JSON::fromString reads the text, never more than maxDepth levels deep
    tooDeep,    ///< reading it goes deeper than maxDepth levels before anything else fails
    malformed   ///< juce::JSON::fromString rejects it first, or would read on past its end
};

/** What juce::JSON::fromString (text) meets, found without recursion and without building
    anything: the steps of JUCE 7's JSON parser, on the same characters, through the same
    character functions. */
JsonNesting jsonNesting (const juce::String& text, int maxDepth);

/** juce::JSON::fromString (text) for a text that fits within maxDepth levels; void for any
    other, which the parser would reject or run out of stack on. */
juce::var fromStringNestedAtMost (const juce::String& text, int maxDepth);

} // namespace vellumtone
