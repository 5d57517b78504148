// libvoicebus through its C interface, against the plug-in's own sender code writing the
// segment: joining, reading without torn samples, the heartbeat, waiting and the statistics.

#include "RingCursor.h"
#include "TestBuses.h"
#include "voicebus.h"
#include "voicebus/LinkMonitor.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;
using namespace std::chrono_literals;

namespace
{
    /** Block k of a stream whose sample i is the value i, so any sample out of place shows. */
    std::vector<float> rampBlock (std::uint32_t first, std::uint32_t n)
    {
        std::vector<float> x (n);
        for (std::uint32_t i = 0; i < n; ++i)
            x[i] = (float) ((first + i) % 1000000);
        return x;
    }

    struct ReaderCloser { void operator() (voicebus_reader* r) const { voicebus_close (r); } };
    using ReaderPtr = std::unique_ptr<voicebus_reader, ReaderCloser>;

    voicebus_stats statsOf (const voicebus_reader* r)
    {
        voicebus_stats s {};
        EXPECT_EQ (voicebus_get_stats (r, &s, sizeof (s)), VOICEBUS_OK);
        return s;
    }
}

class Reader : public ::testing::Test
{
protected:
    ScopedBusNames names;
    VoiceBus sender { names.prefix };
    std::uint32_t written = 0;

    ReaderPtr open (unsigned flags = 0, int* error = nullptr)
    {
        voicebus_reader* r = nullptr;
        const int rc = voicebus_open_named (names.name (0).c_str(), flags, &r);
        if (error != nullptr)
            *error = rc;
        return ReaderPtr (r);
    }

    void send (std::uint32_t n, double rate = 48000.0)
    {
        const auto x = rampBlock (written, n);
        sender.writeBlock (x.data(), (int) n, rate);
        written += n;
    }

    /** Reads everything there is and checks it continues the ramp from expectedFirst. */
    ::testing::AssertionResult readsRamp (voicebus_reader* r, std::uint32_t expectedFirst, std::uint32_t expectedCount)
    {
        std::vector<float> got (kVoiceBusRingSize);
        const long n = voicebus_read (r, got.data(), (long) got.size());

        if (n != (long) expectedCount)
            return ::testing::AssertionFailure() << "read " << n << " samples, expected " << expectedCount;

        for (long i = 0; i < n; ++i)
            if (got[(size_t) i] != (float) ((expectedFirst + (std::uint32_t) i) % 1000000))
                return ::testing::AssertionFailure() << "sample " << i << " is " << got[(size_t) i];

        return ::testing::AssertionSuccess();
    }
};

TEST_F (Reader, JoinsAtTheCurrentWritePosition)
{
    ASSERT_TRUE (sender.open (0));
    send (1000);

    auto reader = open();
    ASSERT_NE (reader, nullptr);
    EXPECT_TRUE (readsRamp (reader.get(), 0, 0)) << "samples from before the open";

    send (480);
    send (33);
    EXPECT_TRUE (readsRamp (reader.get(), 1000, 513));
    EXPECT_EQ (statsOf (reader.get()).received, 513u);
    EXPECT_EQ (statsOf (reader.get()).sample_rate, 48000.0);
}

TEST_F (Reader, ThatStartsFirstPreparesTheSegmentForThePlugin)
{
    auto reader = open();
    ASSERT_NE (reader, nullptr);

    VoiceBusMapping peer (names.name (0), VoiceBusMapping::existingOnly);
    ASSERT_TRUE (peer.ok());
    EXPECT_EQ (peer.header().magic, kVoiceBusMagic);

    ASSERT_TRUE (sender.open (0));
    EXPECT_FALSE (sender.hasVersionMismatch());
    send (256);
    EXPECT_TRUE (readsRamp (reader.get(), 0, 256));
}

TEST_F (Reader, OpenErrors)
{
    voicebus_reader* r = reinterpret_cast<voicebus_reader*> (1);
    EXPECT_EQ (voicebus_open ('I', &r), VOICEBUS_ERR_ARGUMENT);
    EXPECT_EQ (r, nullptr);
    EXPECT_EQ (voicebus_open ('A', nullptr), VOICEBUS_ERR_ARGUMENT);
    EXPECT_EQ (voicebus_open_named (nullptr, 0, &r), VOICEBUS_ERR_ARGUMENT);
    EXPECT_EQ (voicebus_open_named (names.name (0).c_str(), 64, &r), VOICEBUS_ERR_ARGUMENT);

    int error = 0;
    EXPECT_EQ (open (VOICEBUS_OPEN_EXISTING, &error), nullptr);
    EXPECT_EQ (error, VOICEBUS_ERR_UNAVAILABLE) << "a missing segment with VOICEBUS_OPEN_EXISTING";

    EXPECT_EQ (voicebus_read (nullptr, nullptr, 0), VOICEBUS_ERR_ARGUMENT);
    EXPECT_EQ (voicebus_wait (nullptr, 1, 0), VOICEBUS_ERR_ARGUMENT);
    EXPECT_EQ (voicebus_get_stats (nullptr, nullptr, 0), VOICEBUS_ERR_ARGUMENT);
    voicebus_close (nullptr);
    voicebus_interrupt (nullptr);

    for (int e = 0; e >= VOICEBUS_ERR_NOT_REGULAR; --e)
        EXPECT_STRNE (voicebus_strerror (e), voicebus_strerror (-100)) << e;
    EXPECT_STREQ (voicebus_strerror (VOICEBUS_ERR_FOREIGN), "the voice bus segment belongs to another version of the format");
}

TEST_F (Reader, ForeignFormatIsRefusedAndNeverWritten)
{
    VoiceBusMapping peer (names.name (0));
    peer.header().magic = 0x4B564233;
    peer.header().receiverHeartbeat = 5;
    const std::vector<unsigned char> before (peer.bytes(), peer.bytes() + kVoiceBusSegmentSize);

    int error = 0;
    EXPECT_EQ (open (0, &error), nullptr);
    EXPECT_EQ (error, VOICEBUS_ERR_FOREIGN);
    std::this_thread::sleep_for (30ms);
    EXPECT_EQ (std::memcmp (peer.bytes(), before.data(), before.size()), 0);
}

TEST_F (Reader, FallingBehindCountsTheLostSamplesAndGoesOnInOrder)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = open();

    for (int k = 0; k < 40; ++k)
        send (1024);   // 40960 samples: more than the ring holds

    std::vector<float> got (kVoiceBusRingSize);
    const long n = voicebus_read (reader.get(), got.data(), (long) got.size());
    const auto stats = statsOf (reader.get());

    ASSERT_GT (n, 0);
    EXPECT_EQ (stats.received + stats.lost, 40960u);
    EXPECT_EQ ((std::uint64_t) n, stats.received);
    EXPECT_EQ (got[(size_t) n - 1], (float) (40960 - 1)) << "the newest sample is delivered last";
    EXPECT_EQ (got[0], (float) stats.lost) << "delivery resumes right after the lost ones";

    send (100);
    EXPECT_TRUE (readsRamp (reader.get(), 40960, 100));
}

TEST_F (Reader, ReadsOnlyAsMuchAsAskedAndTheRestNextTime)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = open();
    send (300);

    std::vector<float> got (100);
    EXPECT_EQ (voicebus_read (reader.get(), got.data(), 100), 100);
    EXPECT_EQ (got[99], 99.0f);
    EXPECT_TRUE (readsRamp (reader.get(), 100, 200));
    EXPECT_EQ (voicebus_read (reader.get(), got.data(), 0), 0);
}

namespace
{
    /** A segment of the test's own, written by hand (sample i of a stream is i + base), and a
        cursor reading it. */
    struct RingUnderTest
    {
        ScopedBusNames names;
        VoiceBusMapping mapping { names.name (0) };
        VoiceBusHeader& header = (initialiseSegment (mapping.segment()), mapping.header());
        RingCursor cursor { mapping.segment() };

        void write (std::uint32_t n, float base = 0.0f)
        {
            for (std::uint32_t i = 0; i < n; ++i)
                mapping.segment().ring[(header.writeIndex + i) & kVoiceBusRingMask] = base + (float) (header.writeIndex + i);
            header.writeIndex += n;
            header.blockCounter += (n + 511) / 512;
        }
    };
}

// The writer laps the reader in the middle of a copy: whatever it may have overwritten by the
// time the copy is checked is dropped and counted lost, and the stream goes on after it.
TEST (RingCursor, SamplesOverwrittenDuringTheCopyAreNeverDelivered)
{
    struct Case { const char* name; std::uint32_t behind, duringCopy, inFlight; };
    const Case cases[] = {
        { "writer far off", 1000, 100, 512 },                      // nothing reached
        { "writer reaches the oldest copied", 30000, 4000, 512 },  // the first samples torn
        { "writer laps the whole copy", 20000, 40000, 512 },       // all of them
        { "block in flight counts", 32000, 0, 1024 },              // a block may be mid-write
        { "a block bigger than the learned bound", 31000, 8192, 512 },
    };

    for (const auto& c : cases)
    {
        RingUnderTest ring;
        auto& cursor = ring.cursor;

        ring.write (c.behind);
        std::vector<float> got (kVoiceBusRingSize);
        const std::uint32_t delivered = cursor.read (got.data(), kVoiceBusRingSize, c.inFlight, [&] { ring.write (c.duringCopy); });

        EXPECT_EQ (delivered + cursor.lost, c.behind) << c.name;
        EXPECT_LE (delivered, kVoiceBusRingSize - c.inFlight) << c.name;

        // Everything delivered is exactly the sample of that index, in order, with nothing
        // from the lap mixed in: the delivered run ends at the last index copied.
        for (std::uint32_t i = 0; i < delivered; ++i)
            ASSERT_EQ (got[i], (float) (c.behind - delivered + i)) << c.name << ", sample " << i;

        // And the writer's samples that overwrote the torn ones are not lost for good: the next
        // read continues in order after the samples counted lost.
        const std::uint64_t before = cursor.received + cursor.lost;
        const std::uint32_t next = cursor.read (got.data(), kVoiceBusRingSize, c.inFlight);
        EXPECT_EQ (cursor.received + cursor.lost - before, c.duringCopy) << c.name;
        if (next > 0)
        {
            EXPECT_EQ (got[next - 1], (float) (c.behind + c.duringCopy - 1)) << c.name;
        }

        // A jump larger than the bound makes the cursor that careful from then on.
        if (c.duringCopy > c.inFlight && c.duringCopy < kVoiceBusRingSize / 2)
        {
            EXPECT_LE (cursor.readable (c.inFlight), kVoiceBusRingSize - c.duringCopy) << c.name;
        }
    }
}

// The segment is initialised anew (another sender took it over, or the plug-in was reloaded)
// while the reader copies: whatever it copied may mix the old stream with the new one, so none
// of it is delivered, and the new stream is read from its start.
TEST (RingCursor, ASegmentInitialisedAnewDuringTheCopyVoidsIt)
{
    struct Case { const char* name; std::uint32_t behind, afterReinit; };
    const Case cases[] = {
        { "new stream still behind the old position", 20000, 300 },
        { "new stream already past the old position", 600, 25000 },   // writeIndex and blockCounter alone would not show it
    };

    for (const auto& c : cases)
    {
        RingUnderTest ring;
        auto& cursor = ring.cursor;
        auto& header = ring.header;

        header.senderId = 0x1111;
        ring.write (c.behind);
        std::vector<float> got (kVoiceBusRingSize);
        const std::uint32_t delivered = cursor.read (got.data(), kVoiceBusRingSize, 512, [&] {
            initialiseSegment (ring.mapping.segment());   // a new sender takes the segment over
            header.senderId = 0x2222;
            ring.write (c.afterReinit, 1e6f);   // the new stream's samples are all >= 1e6
        });

        EXPECT_EQ (delivered, 0u) << c.name;
        EXPECT_EQ (cursor.lost, (std::uint64_t) c.behind) << c.name;

        const std::uint32_t next = cursor.read (got.data(), kVoiceBusRingSize, 512);
        ASSERT_EQ (next, std::min (c.afterReinit, kVoiceBusRingSize - 512)) << c.name;
        for (std::uint32_t i = 0; i < next; ++i)
            ASSERT_GE (got[i], 1e6f) << c.name << ": an old sample at " << i;
    }
}

// A sender that joins the segment as it stands (the plug-in reloaded, or a second one on the
// bus) writes its id with its first block, which may land while the reader copies. The stream
// goes on where it was: the copy is delivered, and nothing is lost or delivered twice.
TEST (RingCursor, ANewSenderJoiningTheStreamDuringTheCopyLeavesItWhole)
{
    RingUnderTest ring;
    auto& cursor = ring.cursor;
    auto& header = ring.header;

    header.senderId = 0x1111;
    ring.write (100000);   // well into the stream: a restart would replay the ring
    std::vector<float> got (kVoiceBusRingSize);
    ASSERT_EQ (cursor.read (got.data(), kVoiceBusRingSize, 512), kVoiceBusRingSize - 512);
    const auto lostBefore = cursor.lost.load();

    ring.write (1000);
    const std::uint32_t delivered = cursor.read (got.data(), kVoiceBusRingSize, 512, [&] {
        header.senderId = 0x2222;
        ring.write (441);
    });

    ASSERT_EQ (delivered, 1000u);
    EXPECT_EQ (got[0], 100000.0f);
    EXPECT_EQ (got[999], 100999.0f);

    ASSERT_EQ (cursor.read (got.data(), kVoiceBusRingSize, 512), 441u);
    EXPECT_EQ (got[0], 101000.0f);
    EXPECT_EQ (cursor.lost.load(), lostBefore);
}

TEST_F (Reader, HeartbeatMovesWithoutReadsAndShowsConnected)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = open();
    auto& header = sender.getSegment()->header;

    // Sampled every millisecond for half a second, no read at all. It beats every 8 ms; the
    // plug-in calls a receiver gone after 100-150 ms of stillness. No still stretch may come
    // near that: 50 ms leaves a loaded machine (or Wine) room to wake the thread late.
    auto last = headerWord (header.receiverHeartbeat).load();
    auto lastChange = std::chrono::steady_clock::now();
    double longestStill = 0.0;

    for (int i = 0; i < 500; ++i)
    {
        std::this_thread::sleep_for (1ms);
        const auto now = std::chrono::steady_clock::now();
        const auto beat = headerWord (header.receiverHeartbeat).load();

        if (beat != last)
        {
            longestStill = std::max (longestStill, std::chrono::duration<double, std::milli> (now - lastChange).count());
            last = beat;
            lastChange = now;
        }
    }

    EXPECT_LT (longestStill, 50.0);

    // The plug-in's status, polled every 50 ms while the program reads only every 100 ms.
    LinkMonitor monitor;
    std::vector<float> scratch (kVoiceBusRingSize);

    for (int tick = 0; tick < 20; ++tick)
    {
        std::this_thread::sleep_for (50ms);
        if (tick % 2 == 0)
            voicebus_read (reader.get(), scratch.data(), (long) scratch.size());

        const auto status = monitor.poll (sender, 0, true);
        EXPECT_TRUE (status.text.startsWith ("Connected")) << tick << ": " << status.text;
    }
}

TEST_F (Reader, PassiveReaderLeavesTheHeartbeatAlone)
{
    ASSERT_TRUE (sender.open (0));
    auto& header = sender.getSegment()->header;
    auto reader = open (VOICEBUS_OPEN_PASSIVE | VOICEBUS_OPEN_EXISTING);
    ASSERT_NE (reader, nullptr);

    std::this_thread::sleep_for (60ms);
    EXPECT_EQ (header.receiverHeartbeat, 0u);
    send (64);
    EXPECT_TRUE (readsRamp (reader.get(), 0, 64));
}

TEST_F (Reader, WaitWakesForABlockAndTimesOutWithoutOne)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = open();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (voicebus_wait (reader.get(), 1, 50), VOICEBUS_ERR_TIMEOUT);
    EXPECT_GE (std::chrono::steady_clock::now() - start, 45ms);

    std::thread later ([this] { std::this_thread::sleep_for (30ms); send (256); send (256); });
    EXPECT_GE (voicebus_wait (reader.get(), 512, 2000), 512);
    later.join();
    EXPECT_TRUE (readsRamp (reader.get(), 0, 512));
    EXPECT_EQ (voicebus_wait (reader.get(), 0, 0), 0);
}

TEST_F (Reader, SenderActiveFollowsTheSendersWords)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = open();
    EXPECT_EQ (statsOf (reader.get()).sender_active, 0);
    EXPECT_TRUE (std::isnan (statsOf (reader.get()).drift_ppm));

    for (int k = 0; k < 10; ++k)
    {
        send (480);
        std::this_thread::sleep_for (10ms);
    }

    EXPECT_EQ (statsOf (reader.get()).sender_active, 1);
    std::this_thread::sleep_for (250ms);
    EXPECT_EQ (statsOf (reader.get()).sender_active, 0);
}

#if ! defined (_WIN32)
 #include "PrivateShm.h"
 #include "SquattedNames.h"
 #include <algorithm>
 #include <dirent.h>
 #include <fcntl.h>
 #include <pthread.h>
 #include <sched.h>
 #include <string>
 #include <sys/mman.h>
 #include <unistd.h>

// The segment rules the plug-in follows hold for readers too: nothing is mapped that could
// fault, and nothing of another user's is touched.
TEST (ReaderOnPosix, SegmentsThatCannotBeUsedSafelyAreRefusedWithTheReason)
{
    const struct { const char* name; const char* tmpfs; off_t existingLength; uid_t owner; int error; } cases[] = {
        { "full /dev/shm", "size=64k", -1, ::geteuid(), VOICEBUS_ERR_NO_SPACE },
        { "short segment", "size=1m", 4096, ::geteuid(), VOICEBUS_ERR_UNAVAILABLE },
        { "sparse segment on a full /dev/shm", "size=64k", (off_t) kVoiceBusSegmentSize, ::geteuid(), VOICEBUS_ERR_NO_SPACE },
        { "another user's segment", "size=1m", (off_t) kVoiceBusSegmentSize, 65534, VOICEBUS_ERR_PERMISSION },
    };

    for (const auto& c : cases)
    {
        if (c.owner != ::geteuid() && ::geteuid() != 0)
            continue;   // only root can make a segment that belongs to someone else

        VT_EXPECT_CHILD_OK (runInPrivateShm (c.tmpfs, [&c] () -> std::string {
            if (c.existingLength >= 0)
            {
                const int fd = ::shm_open ("/VtReaderSafety_A", O_RDWR | O_CREAT | O_EXCL, 0666);
                if (fd < 0 || ::ftruncate (fd, c.existingLength) != 0 || (c.owner != ::geteuid() && ::fchown (fd, c.owner, (gid_t) -1) != 0))
                    return "could not make the segment";
                ::close (fd);
            }

            voicebus_reader* r = nullptr;
            const int error = voicebus_open_named ("VtReaderSafety_A", 0, &r);
            voicebus_close (r);
            return error == c.error ? "" : "open gave " + std::to_string (error);
        })) << c.name;
    }
}

// Something that is not a segment under a bus name (another user's FIFO, say): opening a
// reader and probing the bus come back at once with the reason, and a reader whose segment was
// removed and squatted so can still be closed (its watcher checks the name while the bus is
// quiet). Each case runs in a child that is killed if it does not answer in time.
TEST (ReaderOnPosix, NamesThatAreNotRegularFilesAreRefusedAtOnceAndNeverHangTheReader)
{
    for (const auto& c : nonRegularNames)
    {
        if (! canSquat (c.kind))
            continue;   // only root can make something that belongs to another user

        VT_EXPECT_CHILD_OK (runInPrivateShm ("size=1m,mode=1777", [&c] () -> std::string {
            const char* bus = "VellumtoneVoiceBus_E";
            if (auto failure = squat (bus, c.kind); ! failure.empty())
                return failure;

            for (const unsigned flags : { 0u, (unsigned) VOICEBUS_OPEN_EXISTING, (unsigned) VOICEBUS_OPEN_PASSIVE })
            {
                voicebus_reader* r = nullptr;
                if (const int error = voicebus_open_named (bus, flags, &r); error != VOICEBUS_ERR_NOT_REGULAR || r != nullptr)
                    return "open with flags " + std::to_string (flags) + " gave " + std::to_string (error);
            }

            voicebus_bus_info info {};
            if (const int error = voicebus_probe ('E', &info, sizeof (info)); error != VOICEBUS_ERR_NOT_REGULAR)
                return "probe gave " + std::to_string (error);
            return nameTaken (bus) ? "" : "the squatter was removed";
        }, 10.0)) << c.what;
    }

    // Readers of quiet buses whose segments are removed and squatted, one kind on each bus.
    VT_EXPECT_CHILD_OK (runInPrivateShm ("size=2m,mode=1777", [] () -> std::string {
        std::vector<voicebus_reader*> readers;
        for (size_t i = 0; i < std::size (nonRegularNames); ++i)
        {
            const auto name = "VtWatched_" + std::string (1, (char) ('A' + i));
            voicebus_reader* r = nullptr;
            if (voicebus_open_named (name.c_str(), 0, &r) != VOICEBUS_OK)
                return "could not open a reader";
            readers.push_back (r);
            removeNamedSegment (name.c_str());
            if (canSquat (nonRegularNames[i].kind))
                if (auto failure = squat (name, nonRegularNames[i].kind); ! failure.empty())
                    return failure;
        }

        std::this_thread::sleep_for (2500ms);   // past two of the watchers' checks of the names
        for (auto* r : readers)
            voicebus_close (r);
        return {};
    }, 15.0)) << "closing readers whose names were squatted";
}

// The reader's watcher stamps arrivals and wakes the reading thread; opened from a real-time
// thread it must run at that thread's priority, also where that priority was granted with
// SCHED_RESET_ON_FORK (as PipeWire's real-time module grants it), which new threads do not
// inherit. The watcher is the one thread the open adds to the process.
TEST_F (Reader, TheWatcherRunsAtTheSchedulingOfTheThreadThatOpenedIt)
{
    const auto tasks = []
    {
        std::vector<std::string> ids;
        if (DIR* d = ::opendir ("/proc/self/task"))
        {
            while (const dirent* e = ::readdir (d))
                if (e->d_name[0] != '.')
                    ids.push_back (e->d_name);
            ::closedir (d);
        }
        std::sort (ids.begin(), ids.end());
        return ids;
    };

    const struct { const char* name; int policy, priority; } cases[] = {
        { "an ordinary thread", SCHED_OTHER, 0 },
        { "SCHED_FIFO", SCHED_FIFO, 7 },
        { "SCHED_FIFO granted with SCHED_RESET_ON_FORK", SCHED_FIFO | SCHED_RESET_ON_FORK, 9 },
    };

    for (const auto& c : cases)
    {
        int watcherPolicy = -1, watcherPriority = -1;
        bool allowed = true;

        std::thread ([&] {
            sched_param p {};
            p.sched_priority = c.priority;
            allowed = ::pthread_setschedparam (::pthread_self(), c.policy, &p) == 0;
            if (! allowed)
                return;

            const auto before = tasks();
            auto reader = open();
            ASSERT_NE (reader, nullptr);
            std::vector<std::string> added;
            const auto after = tasks();
            std::set_difference (after.begin(), after.end(), before.begin(), before.end(), std::back_inserter (added));
            ASSERT_EQ (added.size(), 1u);

            const pid_t watcher = (pid_t) std::stoi (added[0]);
            sched_param q {};
            for (int i = 0; i < 100 && watcherPolicy != (c.policy & ~SCHED_RESET_ON_FORK); ++i)   // it sets its own as it starts
            {
                std::this_thread::sleep_for (1ms);
                watcherPolicy = ::sched_getscheduler (watcher) & ~SCHED_RESET_ON_FORK;
                watcherPriority = ::sched_getparam (watcher, &q) == 0 ? q.sched_priority : -1;
            }
        }).join();

        if (! allowed)
        {
            GTEST_SKIP() << "this machine does not allow real-time priority (" << c.name << ")";
        }

        EXPECT_EQ (watcherPolicy, c.policy & ~SCHED_RESET_ON_FORK) << c.name;
        EXPECT_EQ (watcherPriority, c.priority) << c.name;
    }
}
#endif
