// The ring under a sender that laps its readers, for ThreadSanitizer: the sender's stores and
// a reader's copy of the same slots race by design (the reader discards what the sender may
// have reached), so every side must make them atomic accesses, ordered by the fences the
// protocol names. The readers share the sender's mapping (ThreadSanitizer tells accesses
// apart by address): the library's cursor, which must deliver nothing torn, and a reader that
// takes the format at its word (every slot an atomic word) to look at the whole ring, as a
// level meter would.

#include "RingCursor.h"
#include "TestBuses.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

TEST (RingCopy, ASenderLappingItsReadersRacesNoCopyAndTearsNoSample)
{
    ScopedBusNames names;
    VoiceBus sender { names.prefix };
    ASSERT_TRUE (sender.open (0));
    VoiceBusSegment& segment = *sender.getSegment();
    RingCursor cursor { segment };

    // Stream index j carries the value j mod 10^6, so a sample from any other lap shows.
    constexpr std::uint32_t block = 256, fewestBlocks = 4000, mostBlocks = 400'000;
    constexpr std::uint32_t inFlight = block;
    const auto valueAt = [] (std::uint64_t j) { return (float) (j % 1'000'000); };
    std::atomic<bool> lapped { false }, done { false };

    // As fast as it can, so that the cursor, copying most of the ring each time, is lapped
    // while it copies.
    std::thread sending ([&] {
        std::vector<float> x (block);
        for (std::uint32_t k = 0; k < mostBlocks && (k < fewestBlocks || ! lapped.load (std::memory_order_relaxed)); ++k)
        {
            for (std::uint32_t i = 0; i < block; ++i)
                x[i] = valueAt ((std::uint64_t) k * block + i);
            sender.writeBlock (x.data(), (int) block, 48000.0);
        }
        done.store (true);
    });

    float loudest = 0.0f;
    std::thread metering ([&] {
        while (! done.load())
            for (auto& slot : segment.ring)
                loudest = std::max (loudest, headerWord (slot).load (std::memory_order_relaxed));
    });

    std::vector<float> got (kVoiceBusRingSize);
    std::uint64_t delivered = 0, torn = 0;

    while (! done.load())
    {
        // Behind by nearly the ring before each read, whatever the two threads' speeds (the
        // sanitizers slow them differently): the copy starts at the slots the sender writes next.
        while (cursor.pending() < kVoiceBusRingSize - 4 * block && ! done.load())
            std::this_thread::yield();

        const auto n = cursor.read (got.data(), kVoiceBusRingSize, inFlight);
        const auto first = cursor.lastReadPosition();

        for (std::uint32_t i = 0; i < n; ++i)
            if (got[i] != valueAt (first + i))
                ++torn;

        delivered += n;
        if (cursor.lost.load() > 0)
            lapped.store (true, std::memory_order_relaxed);
    }

    sending.join();
    metering.join();

    EXPECT_EQ (torn, 0u) << "of " << delivered << " samples delivered";
    EXPECT_GT (delivered, 0u);
    EXPECT_GT (cursor.lost.load(), 0u) << "the sender never lapped the cursor: its copy was never raced";
    EXPECT_GT (loudest, 0.0f);
}
