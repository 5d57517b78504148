#pragma once

// Reading a voice bus ring without ever handing out a sample the writer was overwriting. The
// ring carries no lock: the sender stores a block's samples, then publishes writeIndex. So the
// reader copies first and checks afterwards: it reads writeIndex again, and every copied
// sample whose slot the writer may have reached in the meantime (including the block it may
// be writing right now, up to inFlight samples past writeIndex) is dropped and counted lost.
// A segment initialised anew while we copied (its magic not what it was before the copy,
// blockCounter or writeIndex gone back, or another sender already further on than one block
// could take it) voids the whole copy: its stream starts again.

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
    explicit RingCursor (const VoiceBusSegment& s) noexcept : segment (&s), readIndex (writeIndex()) {}

    /** Joins another segment (one that replaced ours) at the write position it had when it
        was found. */
    void follow (const VoiceBusSegment& s, std::uint32_t joinAt) noexcept
    {
        segment = &s;
        readIndex = joinAt;
        epoch = 0;
        largestJump = 0;
    }

    /** Copies up to max of the samples since the last call into dst, oldest first, and returns
        how many it delivered. inFlight is the most samples a block being written may cover
        beyond writeIndex (the sender's largest block). afterCopy runs between the copy and the
        check; tests use it to move the writer at exactly that moment. */
    template <typename AfterCopy>
    std::uint32_t read (float* dst, std::uint32_t max, std::uint32_t inFlight, AfterCopy&& afterCopy) noexcept
    {
        const std::uint32_t safeSpan = kVoiceBusRingSize - bound (inFlight);   // what can be trusted behind writeIndex

        const std::uint32_t magic = word (segment->header.magic);
        const std::uint64_t sender = word (segment->header.senderId);
        const std::uint64_t blocks = word (segment->header.blockCounter);
        const std::uint32_t w = writeIndex();
        std::uint32_t available = w - readIndex;

        if (available > 0x80000000u)
        {
            // The index went backwards: the segment was initialised anew. Its stream starts at 0.
            restartStream();
            available = w;
        }

        if (available > safeSpan)
        {
            addLost (available - safeSpan);
            advance (available - safeSpan);
            available = safeSpan;
        }

        const std::uint32_t n = std::min (available, max);

        if (n == 0)
            return 0;

        // The seqlock's order, by the language's rules. The acquire load of w above makes every
        // sample before w visible to the copy. The acquire fence after it pairs with the release
        // fence the sender issues before each block's samples (VoiceBus::writeInto): a slot
        // copied from a later block than the one w published means the checks below find
        // writeIndex at least where that block started, and the slot among those discarded.
        firstPosition = position();
        copyOut (dst, readIndex, n);
        std::atomic_thread_fence (std::memory_order_acquire);
        afterCopy();

        const std::uint32_t w2 = writeIndex();

        // A new sender id with the index a block or less further on is a sender that joined
        // the stream as it stands: what was published before w is intact. With the index
        // further on than one block could take it, the segment was initialised anew and a new
        // stream has already overtaken our position.
        const bool anotherSender = word (segment->header.senderId) != sender;

        if (word (segment->header.magic) != magic || word (segment->header.blockCounter) < blocks
            || w2 - w > 0x80000000u || (anotherSender && w2 - w > bound (inFlight)))
        {
            // Initialised anew under the copy: none of it can be trusted, and the new stream
            // is read from its start next time.
            addLost (n);
            restartStream();
            return 0;
        }

        // A block published during the copy that was larger than inFlight: be that careful
        // from now on.
        largestJump = std::max (largestJump, std::min (w2 - w, kVoiceBusRingSize / 2));

        // Whatever lies before w2 - safeSpan may have been overwritten while we copied.
        const std::uint32_t oldestIntact = w2 - safeSpan;
        std::uint32_t torn = 0;

        if (static_cast<std::int32_t> (oldestIntact - readIndex) > 0)
            torn = std::min (n, oldestIntact - readIndex);

        if (torn > 0)
        {
            std::memmove (dst, dst + torn, (n - torn) * sizeof (float));
            firstPosition += torn;
        }

        advance (n);
        addLost (torn);
        received.store (received.load (std::memory_order_relaxed) + (n - torn), std::memory_order_relaxed);
        return n - torn;
    }

    std::uint32_t read (float* dst, std::uint32_t max, std::uint32_t inFlight) noexcept
    {
        return read (dst, max, inFlight, [] {});
    }

    /** How many samples a read would deliver now (before any land during it). */
    std::uint32_t readable (std::uint32_t inFlight) const noexcept
    {
        const std::uint32_t w = writeIndex();
        const std::uint32_t pending = w - readIndex;
        return std::min (pending > 0x80000000u ? w : pending, kVoiceBusRingSize - bound (inFlight));
    }

    /** The stream index of the next sample to be delivered, widened to 64 bits. */
    std::uint64_t position() const noexcept { return (epoch << 32) | readIndex; }

    /** The stream index of the first sample the last read delivered. */
    std::uint64_t lastReadPosition() const noexcept { return firstPosition; }

    /** Samples written since the last read (before any are found lost). */
    std::uint32_t pending() const noexcept { return writeIndex() - readIndex; }

    std::uint32_t writeIndex() const noexcept { return word (segment->header.writeIndex); }

    // Written by the reading thread alone; read by any thread (statistics).
    std::atomic<std::uint64_t> received { 0 };
    std::atomic<std::uint64_t> lost { 0 };

private:
    template <typename T>
    static T word (const T& field) noexcept { return headerWord (const_cast<T&> (field)).load (std::memory_order_acquire); }

    std::uint32_t bound (std::uint32_t inFlight) const noexcept
    {
        return std::clamp (std::max (inFlight, largestJump), 1u, kVoiceBusRingSize / 2);
    }

    void addLost (std::uint32_t n) noexcept { lost.store (lost.load (std::memory_order_relaxed) + n, std::memory_order_relaxed); }

    void advance (std::uint32_t n) noexcept
    {
        const std::uint32_t before = readIndex;
        readIndex += n;
        if (readIndex < before)
            ++epoch;
    }

    void restartStream() noexcept
    {
        readIndex = 0;
        epoch = 0;
        largestJump = 0;
    }

    const VoiceBusSegment* segment;
    std::uint32_t readIndex;
    std::uint64_t epoch = 0;          // how often readIndex wrapped
    std::uint64_t firstPosition = 0;
    std::uint32_t largestJump = 0;    // the largest writeIndex step seen during one copy

    // The ring is written by another process while it is read: that race is the protocol, and
    // read() discards whatever it may have caught half-written. So each slot is loaded as the
    // relaxed atomic word the sender stores it as; read()'s acquire fence orders these loads
    // before its re-check of the header.
    void copyOut (float* dst, std::uint32_t from, std::uint32_t n) const noexcept { loadRingSamples (*segment, from, dst, n); }
};

} // namespace vellumtone
