#pragma once

// Reading a voice bus ring without ever handing out a sample the writer was overwriting. The
// ring carries no lock: the sender stores a block's samples, then publishes writeIndex. So the
// reader copies first and checks afterwards: it reads writeIndex again, and every copied
// sample whose slot the writer may have reached in the meantime (including the block it may
// be writing right now, up to inFlight samples past writeIndex) is dropped and counted lost.

#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vellumtone
{

class RingCursor
{
public:
    /** Starts at the segment's current write position: only samples written from now on are
        delivered. */
    explicit RingCursor (const VoiceBusSegment& s) noexcept : segment (s), readIndex (writeIndex()) {}

    /** Copies up to max of the samples since the last call into dst, oldest first, and returns
        how many it delivered. inFlight is the most samples a block being written may cover
        beyond writeIndex (the sender's largest block). afterCopy runs between the copy and the
        check; tests use it to move the writer at exactly that moment. */
    template <typename AfterCopy>
    std::uint32_t read (float* dst, std::uint32_t max, std::uint32_t inFlight, AfterCopy&& afterCopy) noexcept
    {
        inFlight = std::clamp (inFlight, 1u, kVoiceBusRingSize / 2);
        const std::uint32_t safeSpan = kVoiceBusRingSize - inFlight;   // what can be trusted behind writeIndex

        const std::uint32_t w = writeIndex();
        std::uint32_t available = w - readIndex;

        if (available > 0x80000000u)
        {
            // The index went backwards: the segment was initialised anew. Its stream starts at 0.
            readIndex = 0;
            available = w;
        }

        if (available > safeSpan)
        {
            lost += available - safeSpan;
            readIndex = w - safeSpan;
            available = safeSpan;
        }

        const std::uint32_t n = std::min (available, max);

        if (n == 0)
            return 0;

        copyOut (dst, readIndex, n);
        std::atomic_thread_fence (std::memory_order_acquire);   // the copy's loads before the re-check
        afterCopy();

        // Whatever lies before w2 - safeSpan may have been overwritten while we copied.
        const std::uint32_t w2 = writeIndex();
        const std::uint32_t oldestIntact = w2 - safeSpan;
        std::uint32_t torn = 0;

        if (static_cast<std::int32_t> (oldestIntact - readIndex) > 0)
            torn = std::min (n, oldestIntact - readIndex);

        if (torn > 0)
            std::memmove (dst, dst + torn, (n - torn) * sizeof (float));

        readIndex += n;
        lost += torn;
        received += n - torn;
        return n - torn;
    }

    std::uint32_t read (float* dst, std::uint32_t max, std::uint32_t inFlight) noexcept
    {
        return read (dst, max, inFlight, [] {});
    }

    /** The stream index of the next sample to be delivered. */
    std::uint32_t position() const noexcept { return readIndex; }

    /** Samples written since the last read (before any are found lost). */
    std::uint32_t pending() const noexcept { return writeIndex() - readIndex; }

    std::uint32_t writeIndex() const noexcept
    {
        return headerWord (const_cast<std::uint32_t&> (segment.header.writeIndex)).load (std::memory_order_acquire);
    }

    std::uint64_t received = 0;
    std::uint64_t lost = 0;

private:
    const VoiceBusSegment& segment;
    std::uint32_t readIndex;

    // The ring is written by another process while it is read: that race is the protocol, and
    // read() discards whatever it may have caught half-written. ThreadSanitizer (in-process
    // tests) is told so.
#if defined (__has_feature)
 #if __has_feature (thread_sanitizer)
  #define VT_NO_TSAN __attribute__ ((no_sanitize ("thread")))
 #endif
#endif
#if ! defined (VT_NO_TSAN) && defined (__SANITIZE_THREAD__)
 #define VT_NO_TSAN __attribute__ ((no_sanitize_thread))
#endif
#ifndef VT_NO_TSAN
 #define VT_NO_TSAN
#endif
    VT_NO_TSAN void copyOut (float* dst, std::uint32_t from, std::uint32_t n) const noexcept
    {
        const std::uint32_t start = from & kVoiceBusRingMask;
        const std::uint32_t first = std::min (n, kVoiceBusRingSize - start);
        std::memcpy (dst, segment.ring + start, first * sizeof (float));
        std::memcpy (dst + first, segment.ring, (n - first) * sizeof (float));
    }
};

} // namespace vellumtone
