// The POSIX stand-in's safety rules: shm names are visible to every user of the machine.

#include "PrivateShm.h"
#include "SquattedNames.h"
#include "TestBuses.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    /** Makes /name with the given length (and owner), as a racing or foreign creator would. */
    void makeRawSegment (const std::string& name, off_t length, uid_t owner = ::geteuid())
    {
        const int fd = ::shm_open (("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::ftruncate (fd, length), 0);

        if (owner != ::geteuid())
        {
            ASSERT_EQ (::fchown (fd, owner, (gid_t) -1), 0);
        }

        ::close (fd);
    }

    off_t lengthOf (const std::string& name)
    {
        struct stat info {};
        const int fd = ::shm_open (("/" + name).c_str(), O_RDONLY, 0);
        ::fstat (fd, &info);
        ::close (fd);
        return info.st_size;
    }
}

class NamedSegmentSafety : public ::testing::Test
{
protected:
    ScopedBusNames names;
    VoiceBus bus { names.prefix };
};

TEST_F (NamedSegmentSafety, NewSegmentsAreOnlyForTheirOwner)
{
    ASSERT_TRUE (bus.open (0));
    struct stat info {};
    const int fd = ::shm_open (("/" + names.name (0)).c_str(), O_RDONLY, 0);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::fstat (fd, &info), 0);
    ::close (fd);

    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_EQ (info.st_size, (off_t) kVoiceBusSegmentSize);
}

TEST_F (NamedSegmentSafety, ShortSegmentIsRefusedWithoutACrash)
{
    makeRawSegment (names.name (0), 4096);
    EXPECT_FALSE (bus.open (0));
    EXPECT_FALSE (bus.isOpen());
    EXPECT_EQ (lengthOf (names.name (0)), 4096) << "a refused segment is not resized";

    const float x[2] = { 1.0f, 2.0f };
    bus.writeBlock (x, 2, 48000.0);   // closed: must not touch anything
}

TEST_F (NamedSegmentSafety, EmptySegmentOfARacingOpenerIsSizedAndInitialised)
{
    makeRawSegment (names.name (0), 0);
    ASSERT_TRUE (bus.open (0));
    EXPECT_EQ (lengthOf (names.name (0)), (off_t) kVoiceBusSegmentSize);
    EXPECT_EQ (bus.getSegment()->header.magic, kVoiceBusMagic);
}

TEST_F (NamedSegmentSafety, LongerSegmentIsMappedForItsFirstBytesOnly)
{
    makeRawSegment (names.name (0), 2 * kVoiceBusSegmentSize);
    ASSERT_TRUE (bus.open (0));
    EXPECT_EQ (bus.getSegment()->header.magic, kVoiceBusMagic);
}

TEST_F (NamedSegmentSafety, AnotherUsersSegmentIsNotOpened)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a segment owned by someone else";

    makeRawSegment (names.name (0), kVoiceBusSegmentSize, 65534 /* nobody */);
    EXPECT_FALSE (bus.open (0));
    EXPECT_FALSE (bus.isOpen());
}

TEST_F (NamedSegmentSafety, OpenExistingNeverCreates)
{
    NamedSegment segment;
    EXPECT_EQ (openExistingNamedSegment (names.name (3).c_str(), kVoiceBusSegmentSize, segment), SegmentOpenResult::failed);
    EXPECT_FALSE (segment.isMapped());
    EXPECT_FALSE (removeNamedSegment (names.name (3).c_str()));
}

// A name another user can fill with something that is not a segment. Every open of a bus name
// (the sender's, a receiver's, a look's, the re-pick's and the reader watcher's check that the
// name still leads to its segment) must come back at once, refuse it with that reason and leave
// it where it is. Each case runs in a child that is killed if it does not answer in time.
TEST (NonRegularNames, EveryOpenOfTheNameRefusesThemAtOnceWithTheReason)
{
    for (const auto& c : nonRegularNames)
    {
        if (! canSquat (c.kind))
            continue;   // only root can make something that belongs to another user

        VT_EXPECT_CHILD_OK (runInPrivateShm ("size=1m,mode=1777", [&c] () -> std::string {
            VoiceBus sender { "VtOdd_" };
            if (! sender.open (0))
                return "could not make the first segment";

            // Removed under the sender and squatted: the sender's look at its name must not wait.
            removeNamedSegment ("VtOdd_A");
            if (auto failure = squat ("VtOdd_A", c.kind); ! failure.empty())
                return failure;
            if (sender.mapsItsNamedSegment())
                return "the squatter counted as the sender's segment";

            using Open = SegmentOpenResult (*) (const char*, std::size_t, NamedSegment&, SegmentFailure*) noexcept;
            const struct { const char* what; Open open; } opens[] = {
                { "create-or-open", openNamedSegment },
                { "open existing", openExistingNamedSegment },
                { "read-only open", openNamedSegmentReadOnly },
            };

            for (const auto& o : opens)
            {
                NamedSegment mapping;
                SegmentFailure why = SegmentFailure::none;
                if (o.open ("VtOdd_A", kVoiceBusSegmentSize, mapping, &why) != SegmentOpenResult::failed || mapping.isMapped())
                    return std::string (o.what) + " mapped it";
                if (why != SegmentFailure::notRegular)
                    return std::string (o.what) + " gave another reason (" + std::to_string ((int) why) + ")";
            }

            if (sender.open (0) || sender.isOpen())
                return "the sender opened it";
            if (! nameTaken ("VtOdd_A"))
                return "the squatter was removed";
            return {};
        }, 10.0)) << c.what;
    }
}

// A full /dev/shm: ftruncate reserves nothing on tmpfs, and a store into a page that cannot be
// supplied raises SIGBUS. Each case runs in a child with a small tmpfs of its own, so a crash
// shows as a signal instead of taking the test program down.
namespace
{
    constexpr const char* fullShm = "size=64k";        // less than one segment
    constexpr const char* roomForOne = "size=200k";    // one segment (33 pages), not two

    std::string sendFullRing (VoiceBus& bus)
    {
        std::vector<float> ring (kVoiceBusRingSize, 0.25f);
        const auto before = bus.getSegment()->header.writeIndex;
        bus.writeBlock (ring.data(), (int) ring.size(), 48000.0);   // touches every page
        return bus.getSegment()->header.writeIndex == before + kVoiceBusRingSize ? "" : "block not written";
    }
}

TEST (FullShm, ASegmentThatCannotBeBackedIsNotOpenedAndNotLeftBehind)
{
    VT_EXPECT_CHILD_OK (runInPrivateShm (fullShm, [] () -> std::string {
        VoiceBus bus { "VtFull_" };
        if (bus.open (2))                    return "open succeeded on a full /dev/shm";
        if (bus.isOpen())                    return "bus left open";
        if (segmentExists ("VtFull_C"))      return "a segment we could not back was left behind";

        const float x[4] = {};
        bus.writeBlock (x, 4, 48000.0);      // closed: nothing happens
        return {};
    }));
}

TEST (FullShm, RoomForOneBusButNotASecond)
{
    VT_EXPECT_CHILD_OK (runInPrivateShm (roomForOne, [] () -> std::string {
        VoiceBus busA { "VtFull_" }, busC { "VtFull_" };
        if (! busA.open (0))                 return "bus A did not fit";
        if (auto failure = sendFullRing (busA); ! failure.empty()) return failure;
        if (busC.open (2))                   return "bus C opened without room";
        if (segmentExists ("VtFull_C"))      return "bus C left behind";
        return sendFullRing (busA);          // A goes on working
    }));
}

TEST (FullShm, SparseOrEmptySegmentsOfOthersAreRefusedAndKept)
{
    // Another process sized them with ftruncate alone, or not at all yet.
    for (const off_t length : { (off_t) kVoiceBusSegmentSize, (off_t) 0 })
    {
        VT_EXPECT_CHILD_OK (runInPrivateShm (fullShm, [length] () -> std::string {
            const int fd = ::shm_open ("/VtFull_A", O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ::ftruncate (fd, length) != 0)
                return "could not make the sparse segment";
            ::close (fd);

            VoiceBus bus { "VtFull_" };
            if (bus.open (0))                return "joined a segment /dev/shm cannot back";
            if (! segmentExists ("VtFull_A")) return "removed a segment that another process made";

            VoiceBusMapping receiver ("VtFull_A",
                                      VoiceBusMapping::existingOnly);   // a receiver joining is refused as well
            return receiver.ok() ? "receiver mapped a segment /dev/shm cannot back" : "";
        })) << "length " << length;
    }
}

TEST (FullShm, ASparseSegmentWithRoomIsBackedAndKeepsItsBytes)
{
    VT_EXPECT_CHILD_OK (runInPrivateShm (roomForOne, [] () -> std::string {
        // Sized with ftruncate alone and only its first page touched, as a careless peer does.
        const int fd = ::shm_open ("/VtFull_A", O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::ftruncate (fd, (off_t) kVoiceBusSegmentSize) != 0)
            return "could not make the sparse segment";
        void* view = ::mmap (nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close (fd);
        if (view == MAP_FAILED)
            return "could not map the first page";
        auto* header = static_cast<VoiceBusHeader*> (view);
        header->magic = kVoiceBusMagic;
        header->writeIndex = 1234;
        ::munmap (view, 4096);

        VoiceBus bus { "VtFull_" };
        if (! bus.open (0))                                   return "could not join";
        if (bus.getSegment()->header.writeIndex != 1234)      return "joining changed the segment";
        return sendFullRing (bus);
    }));
}

// The audio thread takes no page fault once a bus is open: a fault takes the process's mmap
// lock, which another thread's mmap or munmap may hold for as long as it likes.
TEST (AudioThreadFaults, NoneInTheFirstLapAfterOpeningASegmentAnotherProcessMade)
{
    ScopedBusNames names;

    // Another process creates and initialises bus A, then lets go of it.
    const pid_t creator = ::fork();
    if (creator == 0)
    {
        VoiceBusMapping made (names.name (0));
        if (made.ok())
            initialiseSegment (made.segment());
        ::_exit (made.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ (::waitpid (creator, &status, 0), creator);
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

    constexpr int blockSize = 512, numBlocks = 64;   // 64 blocks: the whole ring, every page
    static_assert (blockSize * numBlocks >= (int) kVoiceBusRingSize);
    std::vector<float> samples (blockSize, 0.25f);
    VoiceBus bus { names.prefix };
    std::atomic<int> phase { 0 };
    long faults = -1;
    ASSERT_TRUE (bus.open (1));

    std::thread audio ([&] {
        // Warm the code and the block on a bus of its own first, so that only the segment's
        // pages can fault in the measured blocks.
        for (int b = 0; b < numBlocks; ++b)
            bus.writeBlock (samples.data(), blockSize, 48000.0);

        phase.store (1);
        while (phase.load() != 2) {}

        struct rusage before {}, after {};
        ::getrusage (RUSAGE_THREAD, &before);
        for (int b = 0; b < numBlocks; ++b)
            bus.writeBlock (samples.data(), blockSize, 48000.0);
        ::getrusage (RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt;
    });

    while (phase.load() != 1) {}
    EXPECT_TRUE (bus.open (0));   // the message thread switches to the other process's segment
    phase.store (2);
    audio.join();

    EXPECT_EQ (faults, 0) << "page faults on the audio thread in its first lap through the ring";
    EXPECT_EQ (bus.getSegment()->header.writeIndex, (std::uint32_t) (blockSize * numBlocks));
}
