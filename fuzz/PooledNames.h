#pragma once

// JUCE keeps every property name it parses in one global pool: a sorted array it prunes only
// every 30 seconds and that moves every entry after the insertion point on each new name. A
// fuzzer makes new names all the time, so half an hour into a run inserting into the pool
// took a third of the time; the names that outlive an input also make libFuzzer suspect a
// leak and run the input again. Programs read a handful of names, so the targets drop the
// ones nothing refers to any more after each input: made first in a target's function, this
// runs last, once everything the input built is gone.

#include <juce_core/juce_core.h>

namespace vellumtone
{

struct UnusedPooledNamesDropped
{
    UnusedPooledNamesDropped() = default;
    UnusedPooledNamesDropped (const UnusedPooledNamesDropped&) = delete;
    UnusedPooledNamesDropped& operator= (const UnusedPooledNamesDropped&) = delete;
    ~UnusedPooledNamesDropped() { juce::StringPool::getGlobalPool().garbageCollect(); }
};

} // namespace vellumtone
