// The bridge's ring between the feeding thread and the server's: every sample comes out once,
// in order, whatever sizes either side moves and wherever the ring wraps. Run under
// ThreadSanitizer, a sample read before its writer published it is a race.

#include "bridge/SampleRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using vellumtone::SampleRing;

TEST (SampleRing, EverySampleComesOutOnceAndInOrderBetweenTwoThreads)
{
    SampleRing ring (64);   // small, so that it wraps and fills all the time
    ASSERT_EQ (ring.capacity(), 63u);
    constexpr std::uint32_t total = 400000;

    std::thread writer ([&ring] {
        std::uint32_t next = 0, seed = 1;
        while (next < total)
        {
            seed = seed * 1103515245u + 12345u;
            const auto wanted = std::min<std::size_t> (1 + (seed >> 16) % 40, total - next);
            const auto room = ring.writable();
            const auto n = std::min (wanted, room.firstCount + room.secondCount);
            for (std::size_t i = 0; i < n; ++i)
                (i < room.firstCount ? room.first[i] : room.second[i - room.firstCount]) = (float) (next + i);
            ring.commitWrite (n);
            next += (std::uint32_t) n;
            if (n == 0)
                std::this_thread::yield();
        }
    });

    std::vector<float> got (64);
    std::uint32_t expected = 0, seed = 2;
    bool inOrder = true;
    while (expected < total && inOrder)
    {
        seed = seed * 1103515245u + 12345u;
        const auto n = std::min<std::size_t> (1 + (seed >> 16) % 50, ring.readable());
        if (n == 0)
        {
            std::this_thread::yield();
            continue;
        }
        if (seed & 0x100)
        {
            ring.read (got.data(), n);
        }
        else
        {
            const auto parts = ring.readableParts();
            for (std::size_t i = 0; i < n; ++i)
                got[i] = i < parts.firstCount ? parts.first[i] : parts.second[i - parts.firstCount];
            ring.advanceRead (n);
        }
        for (std::size_t i = 0; i < n && inOrder; ++i, ++expected)
            inOrder = got[i] == (float) expected;
    }
    writer.join();

    EXPECT_TRUE (inOrder) << "sample " << expected << " came out wrong";
    EXPECT_EQ (expected, total);
    EXPECT_EQ (ring.readable(), 0u);
}
