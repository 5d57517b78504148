/*
 * Checks the segment a voice bus writes into: what a fresh one holds, which letter a bus number
 * gets, and how a block changes the ring and header. The append tests open bus 0, write through
 * writeBlock and then read the segment directly. The wrap cases also run the same block through a
 * plain model of the append and compare both rings byte for byte.
 */
#include "TestBuses.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    /** The append of the format, one sample at a time, exactly as it is worded. */
    void referenceAppend (std::vector<float>& ring, std::uint32_t& writeIndex, const std::vector<float>& x)
    {
        // The mask takes the index modulo 32768: from 32760, sample 7 lands in slot 32767 and
        // sample 8 in slot 0. In a block longer than the ring, later samples overwrite earlier
        // ones.
        for (std::uint32_t j = 0; j < x.size(); ++j)
            ring[(writeIndex + j) & 0x7fff] = x[j];

        // The index runs on past the ring size and wraps only at 2^32; 32768 divides 2^32, so the
        // slots carry on in order.
        writeIndex += (std::uint32_t) x.size();
    }

    std::vector<float> ramp (std::uint32_t n, float start)
    {
        std::vector<float> x (n);
        for (std::uint32_t i = 0; i < n; ++i)
            x[i] = start + (float) i;
        return x;
    }
}

TEST (SegmentFormat, MagicIsStoredAsTheBytesOfKVB2)
{
    VoiceBusSegment segment;
    // A non-zero fill first, so a byte that initialiseSegment leaves unwritten shows up as 0xAB.
    std::memset (&segment, 0xAB, sizeof (segment));
    initialiseSegment (segment);

    const auto* bytes = reinterpret_cast<const unsigned char*> (&segment);
    // KVB2 read as one number is 0x4B564232; stored lowest byte first, its last letter leads.
    EXPECT_EQ (bytes[0], 0x32);
    EXPECT_EQ (bytes[1], 0x42);
    EXPECT_EQ (bytes[2], 0x56);
    EXPECT_EQ (bytes[3], 0x4B);

    for (std::size_t i = 4; i < sizeof (segment); ++i)
        ASSERT_EQ (bytes[i], 0) << "byte " << i;
}

TEST (SegmentFormat, BusLetterClampsOutOfRangeNumbers)
{
    const std::pair<int, char> cases[] = { { -1, 'A' }, { -100, 'A' }, { 0, 'A' }, { 3, 'D' }, { 7, 'H' }, { 8, 'H' }, { 9, 'H' } };

    for (auto [bus, letter] : cases)
        EXPECT_EQ (voiceBusLetter (bus), letter) << bus;
}

class SegmentAppend : public ::testing::Test
{
protected:
    ScopedBusNames names;
    VoiceBus bus { names.prefix };

    // A failed ASSERT here skips the test body, so segment() is not reached with a bus that did
    // not open.
    void SetUp() override { ASSERT_TRUE (bus.open (0)); }
    VoiceBusSegment& segment() { return *bus.getSegment(); }
};

TEST_F (SegmentAppend, FirstBlockOfAFreshSegment)
{
    const auto x = ramp (480, 1.0f);
    bus.writeBlock (x.data(), 480, 48000.0);

    const auto& h = segment().header;
    EXPECT_EQ (h.magic, kVoiceBusMagic);
    EXPECT_EQ (h.writeIndex, 480u);
    EXPECT_EQ (h.blockCounter, 1u);
    EXPECT_EQ (h.senderId, bus.getSenderId());
    EXPECT_EQ (h.sampleRate, 48000.0);
    EXPECT_EQ (h.receiverHeartbeat, 0u);
    EXPECT_EQ (std::memcmp (segment().ring, x.data(), 480 * sizeof (float)), 0);
    EXPECT_EQ (segment().ring[480], 0.0f);

    const auto* bytes = reinterpret_cast<const unsigned char*> (&h);
    for (std::size_t i = 8; i < 16; ++i)   EXPECT_EQ (bytes[i], 0) << "reserved8 byte " << i;
    for (std::size_t i = 48; i < 120; ++i) EXPECT_EQ (bytes[i], 0) << "reserved48 byte " << i;
}

TEST_F (SegmentAppend, SenderIdIsOddAndNeverZero)
{
    EXPECT_EQ (bus.getSenderId() & 1u, 1u);

    VoiceBus other { names.prefix };
    EXPECT_NE (other.getSenderId(), bus.getSenderId());
}

struct WrapCase
{
    std::uint32_t startIndex;
    std::uint32_t blockSize;
    std::uint32_t expectedIndex;
};

class SegmentWrap : public SegmentAppend, public ::testing::WithParamInterface<WrapCase> {};

TEST_P (SegmentWrap, RingAndIndexMatchTheSampleBySampleAppend)
{
    const auto c = GetParam();
    auto& h = segment().header;

    // Start from a ring that is already full of other data, so stray or missing stores show.
    std::vector<float> expectedRing (kVoiceBusRingSize);
    // The fill is negative and the block starts at 100, so old and new samples can't be equal; all
    // are whole numbers small enough for a float to hold exactly.
    for (std::uint32_t i = 0; i < kVoiceBusRingSize; ++i)
        expectedRing[i] = segment().ring[i] = -1.0f - (float) i;

    h.writeIndex = c.startIndex;
    std::uint32_t expectedIndex = c.startIndex;

    const auto x = ramp (c.blockSize, 100.0f);
    referenceAppend (expectedRing, expectedIndex, x);
    bus.writeBlock (x.data(), (int) x.size(), 44100.0);

    EXPECT_EQ (h.writeIndex, c.expectedIndex);
    EXPECT_EQ (expectedIndex, c.expectedIndex);
    EXPECT_EQ (std::memcmp (segment().ring, expectedRing.data(), kVoiceBusRingSize * sizeof (float)), 0);
}

// In the last case 65536 samples bring the index to 0 and the other 4464 leave it at 4464, after
// more than two turns of the ring.
INSTANTIATE_TEST_SUITE_P (
    Cases, SegmentWrap,
    ::testing::Values (WrapCase { 32760, 16, 32776 },     // crosses the ring's end
                       WrapCase { 0xFFFFFFF8u, 16, 8 },   // writeIndex wraps at 2^32 with no jump in slots
                       WrapCase { 0xFFFFFFFFu, 1, 0 }, WrapCase { 5, 0, 5 },   // an empty block moves nothing
                       WrapCase { 0, 32768, 32768 },                           // exactly one ring
                       WrapCase { 100, 40000, 40100 },   // wraps within itself: only the last 32768 survive
                       WrapCase { 0xFFFF0000u, 70000, 0xFFFF0000u + 70000u }),
    [] (const auto& testParam) {
        return "from" + std::to_string (testParam.param.startIndex) + "_n" + std::to_string (testParam.param.blockSize);
    });
