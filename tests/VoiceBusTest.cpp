#include "TestBuses.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vellumtone
{
// Lets a test stand in for an audio thread stalled inside writeBlock.
struct VoiceBusTestAccess
{
    static void enterWriter (VoiceBus& b) { b.writerInside.store (true); }
    static void leaveWriter (VoiceBus& b) { b.writerInside.store (false); }

    // writeBlock in two halves, so that a test can stall the audio thread between them: first
    // the view it reads on entry, then the rest of the block with that view.
    static VoiceBusSegment* viewSeenOnEntry (VoiceBus& b) { return b.view.load(); }
    static void finishBlock (VoiceBus& b, VoiceBusSegment* seen, const float* x, int n) { b.writeInto (seen, x, n, 48000.0); }
};
}

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
std::vector<unsigned char> snapshot (const VoiceBusMapping& peer)
{
    return { peer.bytes(), peer.bytes() + kVoiceBusSegmentSize };
    }

#if defined (__linux__)
    /** How many times this process has the named segment mapped. */
    int mappingsOf (const std::string& name)
    {
        std::ifstream maps ("/proc/self/maps");
        int count = 0;

        for (std::string line; std::getline (maps, line);)
            if (line.find ("/dev/shm/" + name) != std::string::npos)
                ++count;

        return count;
    }
#endif

    const float block[4] = { 0.25f, -0.5f, 0.75f, 1.0f };
}

class VoiceBusOpen : public ::testing::Test
{
protected:
    ScopedBusNames names;
};

TEST_F (VoiceBusOpen, CreatesAndInitialisesANewSegment)
{
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    ASSERT_TRUE (bus.isOpen());

    VoiceBusMapping peer (names.name (0), VoiceBusMapping::existingOnly);
    ASSERT_TRUE (peer.ok());
    EXPECT_EQ (peer.header().magic, kVoiceBusMagic);

    for (std::size_t i = 4; i < kVoiceBusSegmentSize; ++i)
        ASSERT_EQ (peer.bytes()[i], 0) << i;
}

TEST_F (VoiceBusOpen, OutOfRangeBusNumbersOpenTheEndLetters)
{
    const std::pair<int, int> cases[] = { { 9, 7 }, { -1, 0 } };

    for (auto [requested, expected] : cases)
    {
        VoiceBus bus { names.prefix };
        ASSERT_TRUE (bus.open (requested));
        VoiceBusMapping peer (names.name (expected), VoiceBusMapping::existingOnly);
        EXPECT_TRUE (peer.ok()) << requested;
        EXPECT_EQ (bus.segmentName (requested), names.name (expected));
    }
}

TEST_F (VoiceBusOpen, ExistingSegmentWithMagicZeroIsInitialised)
{
    VoiceBusMapping peer (names.name (0));
    std::memset (peer.bytes() + 4, 0x5A, kVoiceBusSegmentSize - 4);   // magic stays 0

    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    EXPECT_EQ (peer.header().magic, kVoiceBusMagic);
    EXPECT_EQ (peer.header().writeIndex, 0u);
    EXPECT_EQ (peer.segment().ring[kVoiceBusRingSize - 1], 0.0f);
    EXPECT_FALSE (bus.hasVersionMismatch());
}

TEST_F (VoiceBusOpen, ExistingSegmentOfThisVersionIsJoinedUnchanged)
{
    VoiceBusMapping peer (names.name (0));
    initialiseSegment (peer.segment());
    peer.header().writeIndex = 1234;
    peer.header().blockCounter = 7;
    peer.header().receiverHeartbeat = 99;
    peer.segment().ring[1233] = 0.5f;
    const auto before = snapshot (peer);

    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    EXPECT_EQ (snapshot (peer), before);

    bus.writeBlock (block, 4, 48000.0);
    EXPECT_EQ (peer.header().writeIndex, 1238u);
    EXPECT_EQ (peer.header().blockCounter, 8u);
    EXPECT_EQ (peer.segment().ring[1234], 0.25f);
}

TEST_F (VoiceBusOpen, ForeignVersionIsNeitherInitialisedNorWritten)
{
    VoiceBusMapping peer (names.name (0));
    peer.header().magic = 0x4B564233;   // a later format version
    peer.header().writeIndex = 77;
    peer.header().blockCounter = 5;
    const auto before = snapshot (peer);

    VoiceBus bus { names.prefix };
    EXPECT_TRUE (bus.open (0));   // mapped, though it won't be written
    EXPECT_TRUE (bus.hasVersionMismatch());

    for (int i = 0; i < 10; ++i)
        bus.writeBlock (block, 4, 48000.0);

    EXPECT_EQ (snapshot (peer), before);
    EXPECT_EQ (bus.getForeignSenderCount(), 0);
}

// A sender mapped onto bus A, which holds a segment of another format version.
class OnForeignBus : public VoiceBusOpen
{
protected:
    void SetUp() override
    {
        foreign.header().magic = 0xDEADBEEF;
        before = snapshot (foreign);
        ASSERT_TRUE (bus.open (0));
        ASSERT_TRUE (bus.hasVersionMismatch());
    }

    VoiceBusMapping foreign { names.name (0) };
    std::vector<unsigned char> before;
    VoiceBus bus { names.prefix };
};

TEST_F (OnForeignBus, SwitchingToAHealthyBusEndsTheMismatchAndLeavesTheOldSegmentAlone)
{
    ASSERT_TRUE (bus.open (1));
    EXPECT_FALSE (bus.hasVersionMismatch());
    bus.writeBlock (block, 4, 48000.0);

    VoiceBusMapping healthy (names.name (1), VoiceBusMapping::existingOnly);
    EXPECT_EQ (healthy.header().writeIndex, 4u);
    EXPECT_EQ (snapshot (foreign), before);

    // And back onto the foreign one: the mismatch is raised again, nothing is written.
    ASSERT_TRUE (bus.open (0));
    EXPECT_TRUE (bus.hasVersionMismatch());
    bus.writeBlock (block, 4, 48000.0);
    EXPECT_EQ (snapshot (foreign), before);
}

TEST_F (OnForeignBus, AWriterStalledThereNeverWritesIntoItAfterASwitch)
{
    // The audio thread enters a block on the foreign bus and stalls there while the user
    // switches to a healthy bus (which clears the mismatch); then it resumes its block.
    VoiceBusTestAccess::enterWriter (bus);
    VoiceBusSegment* const seen = VoiceBusTestAccess::viewSeenOnEntry (bus);
    ASSERT_TRUE (bus.open (1));
    ASSERT_FALSE (bus.hasVersionMismatch());
    VoiceBusTestAccess::finishBlock (bus, seen, block, 4);
    VoiceBusTestAccess::leaveWriter (bus);

    EXPECT_EQ (snapshot (foreign), before) << "a block landed in the foreign segment";
    EXPECT_EQ (bus.getForeignSenderCount(), 0);
}

TEST_F (VoiceBusOpen, ASegmentAnotherVersionTakesOverWhileMappedIsNeverWritten)
{
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    bus.writeBlock (block, 4, 48000.0);

    // Another format version's take-over, as its own sender makes it: clear, then its magic.
    VoiceBusMapping other (names.name (0), VoiceBusMapping::existingOnly);
    std::memset (other.bytes(), 0, kVoiceBusSegmentSize);
    headerWord (other.header().magic).store (0x4B564233u);
    other.header().writeIndex = 9;
    const auto before = snapshot (other);

    for (int i = 0; i < 10; ++i)
        bus.writeBlock (block, 4, 48000.0);

    EXPECT_EQ (snapshot (other), before) << "a block landed in another version's segment";
}

TEST_F (VoiceBusOpen, AnUnusableHostRateIsPublishedAsUnknown)
{
    const double cases[] = { std::nan (""), -48000.0, 0.0, -0.0, HUGE_VAL, -HUGE_VAL };
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));

    for (const double rate : cases)
    {
        bus.writeBlock (block, 4, 44100.0);
        bus.writeBlock (block, 4, rate);
        const double published = bus.getSegment()->header.sampleRate;
        EXPECT_TRUE (published == 0.0 && ! std::signbit (published)) << rate << " was published as " << published;
    }

    bus.writeBlock (block, 4, 1.0e-3);   // odd, but a rate: passed on as it is
    EXPECT_EQ (bus.getSegment()->header.sampleRate, 1.0e-3);
}

TEST_F (VoiceBusOpen, CloseLeavesTheSegmentsBytesAsTheyWere)
{
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (2));
    bus.writeBlock (block, 4, 44100.0);

    VoiceBusMapping peer (names.name (2), VoiceBusMapping::existingOnly);   // holds it, as a receiver would
    const auto before = snapshot (peer);
    bus.close();
    EXPECT_FALSE (bus.isOpen());
    EXPECT_EQ (snapshot (peer), before);
    EXPECT_EQ (peer.header().senderId, bus.getSenderId());

    bus.writeBlock (block, 4, 44100.0);   // closed: nothing happens
    EXPECT_EQ (snapshot (peer), before);
}

TEST_F (VoiceBusOpen, NullSamplesAreNotWritten)
{
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    bus.writeBlock (nullptr, 16, 48000.0);
    EXPECT_EQ (bus.getSegment()->header.blockCounter, 0u);
    EXPECT_EQ (bus.getSegment()->header.senderId, 0u);
}

TEST_F (VoiceBusOpen, ASecondSenderIsCountedButNeverStopped)
{
    VoiceBus first { names.prefix }, second { names.prefix };
    ASSERT_TRUE (first.open (0));
    ASSERT_TRUE (second.open (0));

    first.writeBlock (block, 4, 48000.0);
    first.writeBlock (block, 4, 48000.0);   // its own id: not counted
    EXPECT_EQ (first.getForeignSenderCount(), 0);

    for (int i = 0; i < 5; ++i)
    {
        second.writeBlock (block, 4, 48000.0);
        first.writeBlock (block, 4, 48000.0);
    }

    EXPECT_EQ (first.getForeignSenderCount(), 5);
    EXPECT_EQ (second.getForeignSenderCount(), 5);
    EXPECT_EQ (first.getSegment()->header.writeIndex, 4u * 12u);   // every block was written
    EXPECT_EQ (first.getSegment()->header.blockCounter, 12u);
}

TEST_F (VoiceBusOpen, ASenderThatHasGoneIsCountedOnce)
{
    VoiceBusMapping receiver (names.name (0));   // keeps the segment alive between the two senders
    {
        VoiceBus departed { names.prefix };
        ASSERT_TRUE (departed.open (0));
        departed.writeBlock (block, 4, 48000.0);
    }

    VoiceBus next { names.prefix };
    ASSERT_TRUE (next.open (0));

    for (int i = 0; i < 10; ++i)
        next.writeBlock (block, 4, 48000.0);

    EXPECT_EQ (next.getForeignSenderCount(), 1);
}

#if defined (__linux__)
TEST_F (VoiceBusOpen, ASwitchWhileAWriterIsStalledParksTheOldMappingInsteadOfUnmappingIt)
{
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    ASSERT_EQ (mappingsOf (names.name (0)), 1);

    VoiceBusTestAccess::enterWriter (bus);   // as if the audio thread were preempted mid-block
    ASSERT_TRUE (bus.open (1));
    EXPECT_EQ (mappingsOf (names.name (0)), 1) << "unmapped under a writer";
    EXPECT_EQ (mappingsOf (names.name (1)), 1);

    VoiceBusTestAccess::leaveWriter (bus);
    ASSERT_TRUE (bus.open (2));
    EXPECT_EQ (mappingsOf (names.name (0)), 0) << "a parked mapping must go once the writer has left";
    EXPECT_EQ (mappingsOf (names.name (1)), 0);
    EXPECT_EQ (mappingsOf (names.name (2)), 1);
}
#endif

#if defined (__linux__)
// A switch away from a live copy keeps the old segment mapped until the writer has faded the
// copy out there and given it back; a copy already silent lets it go at once.
TEST_F (VoiceBusOpen, ASwitchKeepsTheOldSegmentOnlyUntilTheCopyHasFadedOut)
{
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    std::vector<float> samples (64, 0.5f);
    bus.sendBlock (samples.data(), 64, 48000.0, true, 100);

    ASSERT_TRUE (bus.open (1));
    EXPECT_EQ (mappingsOf (names.name (0)), 1) << "unmapped before its fade-out";
    bus.releaseRetired();
    EXPECT_EQ (mappingsOf (names.name (0)), 1) << "released before its fade-out";

    for (int i = 0; i < 2; ++i)
    {
        samples.assign (64, 0.5f);
        bus.sendBlock (samples.data(), 64, 48000.0, true, 100);   // 128 samples: the fade of 100 is done
    }

    bus.releaseRetired();
    EXPECT_EQ (mappingsOf (names.name (0)), 0) << "kept after its fade-out";

    // Sending off: faded out, then the next switch unmaps at once.
    for (int i = 0; i < 3; ++i)
        bus.sendBlock (samples.data(), 64, 48000.0, false, 100);
    ASSERT_TRUE (bus.open (2));
    EXPECT_EQ (mappingsOf (names.name (1)), 0);

    // And close does not wait for a fade.
    samples.assign (64, 0.5f);
    for (int i = 0; i < 3; ++i)
        bus.sendBlock (samples.data(), 64, 48000.0, true, 100);
    ASSERT_TRUE (bus.open (3));
    EXPECT_EQ (mappingsOf (names.name (2)), 1);
    bus.close();
    EXPECT_EQ (mappingsOf (names.name (2)), 0);
    EXPECT_EQ (mappingsOf (names.name (3)), 0);
}
#endif

TEST_F (VoiceBusOpen, TheReceiverNeverSeesASampleBeforeItIsPublished)
{
    // The writer stores sample k as the value k; a reader that trusts writeIndex (acquire)
    // must find every sample before it already written, and the block counter already raised.
    constexpr std::uint32_t blockSize = 64, numBlocks = 8000;
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    VoiceBusMapping peer (names.name (0), VoiceBusMapping::existingOnly);
    std::atomic<bool> done { false };
    int violations = 0;

    std::thread reader ([&] {
        auto& h = peer.header();

        while (! done.load())
        {
            const auto w = headerWord (h.writeIndex).load (std::memory_order_acquire);
            const auto blocks = headerWord (h.blockCounter).load (std::memory_order_relaxed);

            if (blocks < w / blockSize)
                ++violations;

            for (std::uint32_t k = w > 256 ? w - 256 : 0; k < w; ++k)
            {
                const float v = headerWord (peer.segment().ring[k & kVoiceBusRingMask]).load (std::memory_order_relaxed);

                if (v < (float) k)   // an older lap: the sample was not there yet
                    ++violations;
            }
        }
    });

    std::vector<float> x (blockSize);

    for (std::uint32_t b = 0; b < numBlocks; ++b)
    {
        for (std::uint32_t i = 0; i < blockSize; ++i)
            x[i] = (float) (b * blockSize + i);

        bus.writeBlock (x.data(), (int) blockSize, 48000.0);
    }

    done.store (true);
    reader.join();
    EXPECT_EQ (violations, 0);
}
