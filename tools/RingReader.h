#pragma once

// The receiving side of a voice bus, as the companion application would read it: follow
// writeIndex (acquire) and copy out what is new. The tools and the tests use it; the plug-in
// never does.

#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <cstdint>

namespace vellumtone
{

class RingReader
{
public:
    /** Starts at the segment's current write position, so only samples written from now on
        are delivered. */
    explicit RingReader (VoiceBusSegment& s) noexcept
        : segment (s), readIndex (currentWriteIndex()) {}

    /** Delivers every sample written since the last call to sink (const float*, uint32 count),
        in at most two contiguous pieces, and returns how many there were. Samples that were
        overwritten before they could be read are counted in lost. */
    template <typename Sink>
    std::uint32_t read (Sink&& sink) noexcept
    {
        const std::uint32_t w = currentWriteIndex();
        std::uint32_t available = w - readIndex;

        if (available > 0x80000000u)
        {
            // The index went backwards: the segment was initialised anew. Start from its beginning.
            readIndex = 0;
            available = w;
        }

        if (available > kVoiceBusRingSize)
        {
            lost += available - kVoiceBusRingSize;
            readIndex = w - kVoiceBusRingSize;
            available = kVoiceBusRingSize;
        }

        const std::uint32_t start = readIndex & kVoiceBusRingMask;
        const std::uint32_t firstPart = std::min (available, kVoiceBusRingSize - start);

        if (firstPart > 0)
            sink (segment.ring + start, firstPart);

        if (available > firstPart)
            sink (segment.ring, available - firstPart);

        readIndex += available;
        received += available;
        return available;
    }

    std::uint32_t currentWriteIndex() const noexcept
    {
        return headerWord (segment.header.writeIndex).load (std::memory_order_acquire);
    }

    /** The stream index of the next sample to be delivered. */
    std::uint32_t position() const noexcept { return readIndex; }

    std::uint64_t received = 0;
    std::uint64_t lost = 0;

private:
    VoiceBusSegment& segment;
    std::uint32_t readIndex;
};

} // namespace vellumtone
