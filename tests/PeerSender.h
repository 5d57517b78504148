#pragma once

// A sender of the tests' own, in another program's place: it follows the format's order for a
// block (counter, fence, samples, index) but writes whatever rate it is given, where the
// plug-in's VoiceBus publishes only a host rate it can use.

#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace vellumtone::test
{

/** Appends n samples (only the last ring's worth of a longer block is stored), the sample of
    stream index j carrying the value j, with rate in the header. */
inline void peerSendsBlock (VoiceBusSegment& segment, std::uint32_t n, double rate) noexcept
{
    auto& header = segment.header;
    headerWord (header.sampleRate).store (rate, std::memory_order_relaxed);
    headerWord (header.blockCounter).fetch_add (1, std::memory_order_seq_cst);
    std::atomic_thread_fence (std::memory_order_release);
    const std::uint32_t w = headerWord (header.writeIndex).load (std::memory_order_relaxed);

    for (std::uint32_t i = n - std::min (n, kVoiceBusRingSize); i < n; ++i)
        ringSlot (segment, w + i).store ((float) (w + i), std::memory_order_relaxed);

    headerWord (header.writeIndex).store (w + n, std::memory_order_release);
}

} // namespace vellumtone::test
