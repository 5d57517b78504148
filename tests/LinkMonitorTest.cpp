/*
 * Checks the status text and colour that LinkMonitor::poll derives from a bus segment: version
 * mismatch, send paused, another sender, receiver connected or absent. The fixture plays the other
 * side by writing header fields directly or through a second VoiceBus, and the monitor's clock
 * moves when a test changes nowMs. The monitor remembers what earlier polls saw, so the number and
 * order of poll() calls are part of a case, and an extra one can change the result. A derived
 * fixture starts from a segment with a different magic and covers its take-over.
 */
#include "TestBuses.h"
#include "voicebus/LinkMonitor.h"

#include <gtest/gtest.h>

#include <cstring>

#if ! defined (_WIN32)
 #include <fcntl.h>
 #include <sys/mman.h>
 #include <unistd.h>
#endif

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    const juce::String noReceiverA = "No Vellumtone on bus A";
    const juce::String mismatchText = "Vellumtone / FX version mismatch - update BOTH plugins";
    const juce::String anotherOnA = "Another Vellumtone Audio Send is sending on bus A - pick different buses";
    const float block[3] = { 0.1f, 0.2f, 0.3f };
}

class LinkStatusPoll : public ::testing::Test
{
protected:
    // Declared before bus, whose constructor takes names.prefix; members are built in this order
    // and destroyed in reverse.
    ScopedBusNames names;
    VoiceBus bus { names.prefix };
    double nowMs = 1000.0;
    // The lambda reads nowMs at each call, so adding to nowMs is enough to age the segment without
    // sleeping.
    LinkMonitor monitor { [this] { return nowMs; } };
    // Passed to poll() separately from the bus that is open, so a test that opens another bus must
    // set this as well.
    int busIndex = 0;
    bool sendEnabled = true;

    void SetUp() override { ASSERT_TRUE (bus.open (0)); }

    LinkStatus poll() { return monitor.poll (bus, busIndex, sendEnabled); }

   #if ! defined (_WIN32)
    /** A short segment under a bus's name makes its open fail, as a foreign squatter would. */
    void squat (int busNumber)
    {
        const int fd = ::shm_open (("/" + names.name (busNumber)).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::ftruncate (fd, 64), 0);
        ::close (fd);
    }
   #endif
    // Needs a mapped segment, so the tests use it only while bus is open, not after a failed open.
    VoiceBusHeader& header() { return bus.getSegment()->header; }
    void beat() { ++header().receiverHeartbeat; }
};

TEST_F (LinkStatusPoll, HeartbeatThatNeverMovedCountsAsPresentForTwoPolls)
{
    // The monitor starts from 0, which is what a never-written heartbeat reads.
    EXPECT_EQ (poll().text, "Connected  -  0 Hz");
    EXPECT_EQ (poll().text, "Connected  -  0 Hz");

    const auto third = poll();
    EXPECT_EQ (third.text, noReceiverA);
    EXPECT_EQ (third.colour, 0xFFEAB308u);
}

// The rate is cut, not rounded: 44100.99 shows as 44100, where rounding would give 44101.
TEST_F (LinkStatusPoll, ConnectedShowsTheBusRateTruncated)
{
    bus.writeBlock (block, 3, 44100.99);
    beat();
    const auto status = poll();
    EXPECT_EQ (status.text, "Connected  -  44100 Hz");
    EXPECT_EQ (status.colour, 0xFF22C55Eu);
}

TEST_F (LinkStatusPoll, ReceiverIsAbsentAtTheThirdPollWithoutABeat)
{
    beat();
    EXPECT_TRUE (poll().text.startsWith ("Connected"));   // changed
    EXPECT_TRUE (poll().text.startsWith ("Connected"));   // same once
    EXPECT_TRUE (poll().text.startsWith ("Connected"));   // same twice
    EXPECT_EQ (poll().text, noReceiverA);                 // third poll in a row with the same value
    beat();
    EXPECT_TRUE (poll().text.startsWith ("Connected"));
}

// The order of the two writes matters. The other instance leaves its id in the header, and our
// next write finds it and raises the foreign count. The first poll sees that count risen and
// warns; the second sees it unchanged and falls back to the receiver's state.
TEST_F (LinkStatusPoll, AnotherSenderShowsForEachPollThatSawNewForeignBlocks)
{
    VoiceBus other { names.prefix };
    ASSERT_TRUE (other.open (0));
    beat();

    other.writeBlock (block, 3, 48000.0);
    bus.writeBlock (block, 3, 48000.0);   // finds the other id

    const auto status = poll();
    EXPECT_EQ (status.text, anotherOnA);
    EXPECT_EQ (status.colour, 0xFFEF4444u);
    EXPECT_TRUE (poll().text.startsWith ("Connected")) << "no new foreign blocks since the last poll";
}

// The foreign count lives in the bus and the last seen value in the monitor. A new monitor
// therefore reports blocks the first one had already taken in, once, and is quiet on its next
// poll.
TEST_F (LinkStatusPoll, AFreshMonitorComparesWithZero)
{
    VoiceBus other { names.prefix };
    ASSERT_TRUE (other.open (0));
    other.writeBlock (block, 3, 48000.0);
    bus.writeBlock (block, 3, 48000.0);
    poll();

    LinkMonitor reopened { [this] { return nowMs; } };
    EXPECT_EQ (reopened.poll (bus, 0, true).text, anotherOnA);
    EXPECT_NE (reopened.poll (bus, 0, true).text, anotherOnA);
}

TEST_F (LinkStatusPoll, SendPausedOutranksAnotherSender)
{
    VoiceBus other { names.prefix };
    ASSERT_TRUE (other.open (0));
    other.writeBlock (block, 3, 48000.0);
    bus.writeBlock (block, 3, 48000.0);
    sendEnabled = false;

    const auto status = poll();
    EXPECT_EQ (status.text, "Send paused");
    EXPECT_EQ (status.colour, 0xFF555568u);

    // The foreign count was still taken in: it does not show up again once sending resumes.
    sendEnabled = true;
    EXPECT_NE (poll().text, anotherOnA);
}

#if ! defined (_WIN32)   // needs a squatting segment, which only POSIX shm lets a test make
TEST_F (LinkStatusPoll, ClosedBusNamesTheChosenLetter)
{
    squat (2);
    ASSERT_FALSE (bus.open (2));
    busIndex = 2;
    poll();
    poll();
    const auto status = poll();
    EXPECT_EQ (status.text, "No Vellumtone on bus C");
}

// The failed open must also reset the remembered heartbeat. If the monitor still held 5, the new
// segment's 0 would look like a beat and show "Connected" with nobody there.
TEST_F (LinkStatusPoll, AFailedOpenHasNoReceiverFromTheFirstPoll)
{
    // The bus that was mapped had a receiver whose heartbeat stood at 5 at the last poll.
    header().receiverHeartbeat = 5;
    EXPECT_TRUE (poll().text.startsWith ("Connected"));

    squat (2);
    ASSERT_FALSE (bus.open (2));
    busIndex = 2;

    EXPECT_EQ (poll().text, "No Vellumtone on bus C");
    EXPECT_EQ (poll().text, "No Vellumtone on bus C");

    // A segment again, with a receiver whose heartbeat has never moved: still nobody there.
    removeNamedSegment (names.name (2).c_str());
    ASSERT_TRUE (bus.open (2));
    EXPECT_EQ (poll().text, "No Vellumtone on bus C");
    beat();
    EXPECT_TRUE (poll().text.startsWith ("Connected"));
}
#endif

// The magic is followed while the segment is mapped, in both directions.
TEST_F (LinkStatusPoll, AMagicThatTurnsForeignRaisesTheMismatchAndStopsSending)
{
    beat();
    EXPECT_TRUE (poll().text.startsWith ("Connected"));

    // Clearing the whole segment first puts writeIndex and senderId at 0, so a write that got
    // through after the mismatch would show in the checks below.
    std::memset (static_cast<void*> (bus.getSegment()), 0, kVoiceBusSegmentSize);
    headerWord (header().magic).store (0x4B564233u);
    const auto status = poll();
    EXPECT_EQ (status.text, mismatchText);
    EXPECT_EQ (status.colour, 0xFFEF4444u);
    EXPECT_TRUE (bus.hasVersionMismatch());

    bus.writeBlock (block, 3, 48000.0);
    EXPECT_EQ (header().writeIndex, 0u);
    EXPECT_EQ (header().senderId, 0u);
}

struct LetterCase { int busIndex; const char* text; };

class LinkStatusLetters : public LinkStatusPoll, public ::testing::WithParamInterface<LetterCase> {};

// Bus 0 stays open throughout, so the letter can only come from busIndex, held to 0..7: -5 gives A
// and 12 gives H. Three polls are needed because a still heartbeat counts as present for the first
// two.
TEST_P (LinkStatusLetters, LetterComesFromTheChosenBusNumber)
{
    busIndex = GetParam().busIndex;
    poll();
    poll();
    EXPECT_EQ (poll().text, GetParam().text);
}

// Test names may hold only letters, digits and underscores, so the minus sign becomes an m: -5
// gives "busm5".
INSTANTIATE_TEST_SUITE_P (
    Cases, LinkStatusLetters,
    ::testing::Values (LetterCase { -5, "No Vellumtone on bus A" }, LetterCase { 4, "No Vellumtone on bus E" },
                       LetterCase { 7, "No Vellumtone on bus H" }, LetterCase { 12, "No Vellumtone on bus H" }),
    [] (const auto& testParam)
    { return "bus" + juce::String (testParam.param.busIndex).replaceCharacter ('-', 'm').toStdString(); });

class ForeignVersionTakeOver : public LinkStatusPoll
{
protected:
    // Replaces the base SetUp, because the foreign magic must be in place before bus first opens
    // the segment. The open succeeds but flags the mismatch and leaves the contents alone.
    void SetUp() override
    {
        VoiceBusMapping foreign (names.name (0));
        foreign.header().magic = 0x4B564231;   // an older version's segment
        foreign.header().writeIndex = 555;
        ASSERT_TRUE (bus.open (0));
        ASSERT_TRUE (bus.hasVersionMismatch());
    }
};

// The polls cover 100 x 50 = 5000 ms, well past the 2000 ms limit, yet the moving blockCounter
// restarts the wait each time. With sendEnabled false, the case also shows that a mismatch
// outranks "Send paused".
TEST_F (ForeignVersionTakeOver, MismatchOutranksEverythingWhileTheSegmentIsBusy)
{
    sendEnabled = false;

    for (int i = 0; i < 100; ++i)
    {
        ++header().blockCounter;   // the foreign sender is still at it
        nowMs += 50.0;
        const auto status = poll();
        ASSERT_EQ (status.text, mismatchText);
        ASSERT_EQ (status.colour, 0xFFEF4444u);
    }

    EXPECT_EQ (header().magic, 0x4B564231u);
}

TEST_F (ForeignVersionTakeOver, QuietSegmentIsTakenOverAfter2000ms)
{
    EXPECT_EQ (poll().text, mismatchText);       // records the activity and the time
    nowMs += 1999.0;
    EXPECT_EQ (poll().text, mismatchText);
    EXPECT_EQ (header().magic, 0x4B564231u);

    nowMs += 1.0;
    // The two polls that answered with the mismatch count towards the receiver's absence too, so
    // this one is the third with the heartbeat at 0.
    const auto status = poll();                  // taken over; the poll goes on to the normal status
    EXPECT_EQ (status.text, noReceiverA) << "third poll on a still heartbeat";
    EXPECT_FALSE (bus.hasVersionMismatch());
    EXPECT_EQ (header().magic, kVoiceBusMagic);
    EXPECT_EQ (header().writeIndex, 0u);

    bus.writeBlock (block, 3, 48000.0);
    EXPECT_EQ (header().writeIndex, 3u) << "sending resumes from the start of the ring";
}

TEST_F (ForeignVersionTakeOver, HeartbeatCountsAsActivityToo)
{
    poll();

    for (int i = 0; i < 10; ++i)
    {
        nowMs += 1000.0;
        ++header().receiverHeartbeat;
        EXPECT_EQ (poll().text, mismatchText);
    }

    // The last beat was seen at 11000 ms, so 13000 ms is exactly 2000 ms of quiet and the
    // take-over goes ahead.
    nowMs += 2000.0;
    EXPECT_NE (poll().text, mismatchText);
}

// Our magic ends the mismatch at the next poll, 50 ms on, without the 2000 ms wait. Initialising
// here would wipe the other sender's block, so writeIndex must stay at 3 and our own block then
// takes it to 6.
TEST_F (ForeignVersionTakeOver, ASenderOfOurVersionTakingItOverIsJoinedAsItStands)
{
    EXPECT_EQ (poll().text, mismatchText);

    // Another instance of ours took the segment over and has sent a block since.
    VoiceBus other { names.prefix };
    initialiseSegment (*bus.getSegment());
    ASSERT_TRUE (other.open (0));
    other.writeBlock (block, 3, 48000.0);

    nowMs += 50.0;
    EXPECT_NE (poll().text, mismatchText);
    EXPECT_FALSE (bus.hasVersionMismatch());
    EXPECT_EQ (header().writeIndex, 3u) << "joined without initialising";

    bus.writeBlock (block, 3, 48000.0);
    EXPECT_EQ (header().writeIndex, 6u);
    EXPECT_EQ (header().senderId, bus.getSenderId());
}

// The take-over happens inside poll(), so neither elapsed time nor writeBlock brings it about.
// Writes during a mismatch are dropped, which is why writeIndex is still the planted 555.
TEST_F (ForeignVersionTakeOver, NoTakeOverWithoutPolls)
{
    for (int i = 0; i < 10; ++i)
        bus.writeBlock (block, 3, 48000.0);

    nowMs += 100000.0;
    EXPECT_EQ (header().magic, 0x4B564231u);
    EXPECT_EQ (header().writeIndex, 555u);
}
