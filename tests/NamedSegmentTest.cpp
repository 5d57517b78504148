// The POSIX stand-in's safety rules: shm names are visible to every user of the machine.

#include "TestBuses.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
            ASSERT_EQ (::fchown (fd, owner, (gid_t) -1), 0);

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
    EXPECT_EQ (segment.view, nullptr);
    EXPECT_FALSE (removeNamedSegment (names.name (3).c_str()));
}
