#pragma once

// The reader's mapped segment, which the watcher replaces when the segment is removed and made
// again under it, and the calls that may still be looking at the one it replaced.
//
// Mappings are numbered by generation, and generation g's mapping lives in slot g % 2. Every
// call that touches the segment (a read, each look of a wait, the statistics) counts itself in
// for its length, in the generation that is current when it begins, and sees only that
// generation's mapping. The watcher maps the replacement into the other slot, moves the
// generation on, and unmaps the old mapping once every call counted in the old generation has
// left. Calls that begin after the move count in the new generation, so the old one empties
// within one call's length however often the reader is called. One replaced mapping waits at a
// time: the watcher hands over again only once it is unmapped, so a slot is never refilled
// while a call can still see it, and a reader never holds more than two mappings.
//
// The callers' side takes no lock and makes no system call: a read from a real-time thread
// stays one.

#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace vellumtone
{

class SegmentHandover
{
public:
    explicit SegmentHandover (NamedSegment first) noexcept
    {
        mappings[0] = std::move (first);
        views[0].store (static_cast<VoiceBusSegment*> (mappings[0].data()), std::memory_order_relaxed);
    }

    SegmentHandover (const SegmentHandover&) = delete;
    SegmentHandover& operator= (const SegmentHandover&) = delete;

    /** One call's hold on the segment: the mapping stays mapped until the Use ends. */
    class Use
    {
    public:
        Use (const Use&) = delete;
        Use& operator= (const Use&) = delete;
        ~Use() { owner.inside[generation & 1].fetch_sub (1, std::memory_order_release); }

        /** The mapping of the generation this call is counted in. */
        VoiceBusSegment& segment() const noexcept { return *owner.views[generation & 1].load (std::memory_order_relaxed); }

        /** The write position the mapping had when it was handed over (its first generation: 0). */
        std::uint32_t joinAt() const noexcept { return owner.joinAts[generation & 1].load (std::memory_order_relaxed); }

        /** Which mapping this is: one number per handover, never reused. */
        const std::uint32_t generation;

    private:
        friend class SegmentHandover;
        Use (const SegmentHandover& h, std::uint32_t g) noexcept : generation (g), owner (h) {}
        const SegmentHandover& owner;
    };

    /** Counts a call in. Any thread. */
    Use use() const noexcept
    {
        for (;;)
        {
            const std::uint32_t g = current.load (std::memory_order_seq_cst);
            inside[g & 1].fetch_add (1, std::memory_order_seq_cst);

            // Still the current generation after being counted: the watcher's check of this
            // generation comes after our count, so it waits for us.
            if (current.load (std::memory_order_seq_cst) == g)
                return Use (*this, g);

            inside[g & 1].fetch_sub (1, std::memory_order_release);
        }
    }

    // ---- the watcher's side: one thread ---------------------------------------------------

    /** The mapping of the current generation. */
    const NamedSegment& latestMapping() const noexcept { return mappings[current.load (std::memory_order_relaxed) & 1]; }
    VoiceBusSegment& latest() const noexcept { return *views[current.load (std::memory_order_relaxed) & 1].load (std::memory_order_relaxed); }

    /** Unmaps the replaced mapping once no call can be looking at it. True when nothing waits
        to be unmapped, so that a handover may follow. */
    bool releaseReplaced() noexcept
    {
        if (! replacedWaiting)
            return true;

        const std::uint32_t old = current.load (std::memory_order_relaxed) - 1;

        if (inside[old & 1].load (std::memory_order_seq_cst) != 0)
            return false;

        views[old & 1].store (nullptr, std::memory_order_relaxed);
        mappings[old & 1].reset();
        replacedWaiting = false;
        return true;
    }

    /** Makes next the current mapping, joined at joinAt; calls that begin from here on see it.
        Only after releaseReplaced() said true. */
    void handOver (NamedSegment next, std::uint32_t joinAt) noexcept
    {
        const std::uint32_t g = current.load (std::memory_order_relaxed) + 1;
        mappings[g & 1] = std::move (next);
        views[g & 1].store (static_cast<VoiceBusSegment*> (mappings[g & 1].data()), std::memory_order_relaxed);
        joinAts[g & 1].store (joinAt, std::memory_order_relaxed);
        current.store (g, std::memory_order_seq_cst);   // publishes the slot with it
        replacedWaiting = true;
    }

    /** Unmaps everything without waiting for anyone: for a forked child, which has no other
        threads, and for the end. */
    void releaseAll() noexcept
    {
        for (auto& m : mappings)
            m.reset();
    }

private:
    std::atomic<std::uint32_t> current { 0 };
    mutable std::atomic<std::uint32_t> inside[2] {};   // calls counted in each slot's generation
    std::atomic<VoiceBusSegment*> views[2] {};
    std::atomic<std::uint32_t> joinAts[2] {};
    NamedSegment mappings[2];
    bool replacedWaiting = false;

    static_assert (std::atomic<std::uint32_t>::is_always_lock_free);
};

} // namespace vellumtone
