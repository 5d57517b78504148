// libvoicebus's contract across threads, processes and segments, on real bus names in a
// /dev/shm of the program's own: waits that can be interrupted and readers closed under them,
// forked children, the heartbeat of a reader that stopped reading, a segment replaced under a
// reader, the descriptor, timed reads, the sized structs and voicebus_probe.

#include "HeaderRates.h"
#include "PeerSender.h"
#include "TestBuses.h"
#include "voicebus.h"
#include "voicebus/VoiceBus.h"
#include "voicebus/VoiceBusMapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;
using namespace std::chrono_literals;

namespace
{
    struct ReaderCloser { void operator() (voicebus_reader* r) const { voicebus_close (r); } };
    using ReaderPtr = std::unique_ptr<voicebus_reader, ReaderCloser>;

    const std::string busA = std::string (kVoiceBusNamePrefix) + "A";

    ReaderPtr openA (unsigned flags = 0)
    {
        voicebus_reader* r = nullptr;
        EXPECT_EQ (voicebus_open_named (busA.c_str(), flags, &r), VOICEBUS_OK);
        return ReaderPtr (r);
    }

    std::int64_t monotonicNs()
    {
        timespec ts {};
        ::clock_gettime (CLOCK_MONOTONIC, &ts);
        return (std::int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
    }

    bool readable (int fd, int timeoutMs = 0)
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll (&p, 1, timeoutMs) > 0;
    }

    template <typename Condition>
    bool eventually (Condition&& condition, std::chrono::milliseconds limit = 3000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
        {
            if (condition())
                return true;
            std::this_thread::sleep_for (5ms);
        }
        return condition();
    }
} // namespace

class ReaderContract : public ::testing::Test
{
protected:
    void SetUp() override { removeNamedSegment (busA.c_str()); }
    void TearDown() override { sender.close(); removeNamedSegment (busA.c_str()); }

    void send (std::uint32_t n, double rate = 48000.0)
    {
        std::vector<float> x (n);
        for (std::uint32_t i = 0; i < n; ++i)
            x[i] = (float) (written + i);
        sender.writeBlock (x.data(), (int) n, rate);
        written += n;
    }

    VoiceBus sender;
    std::uint32_t written = 0;
};

// ---- waiting, interrupting, closing -------------------------------------------------------

TEST_F (ReaderContract, InterruptEndsAWaitInProgressAndTheNextOne)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();

    std::atomic<long> result { 1 };
    std::thread waiter ([&] { result = voicebus_wait (reader.get(), 1, -1); });
    std::this_thread::sleep_for (50ms);
    EXPECT_EQ (result.load(), 1) << "a wait without limit returned on its own";
    voicebus_interrupt (reader.get());
    waiter.join();
    EXPECT_EQ (result.load(), VOICEBUS_ERR_INTERRUPTED);

    voicebus_interrupt (reader.get());
    EXPECT_EQ (voicebus_wait (reader.get(), 1, 1000), VOICEBUS_ERR_INTERRUPTED) << "an interrupt before the wait";
    EXPECT_EQ (voicebus_wait (reader.get(), 1, 20), VOICEBUS_ERR_TIMEOUT) << "an interrupt counts once";
}

TEST_F (ReaderContract, CloseWhileAnotherThreadWaitsEndsTheWaitFirst)
{
    ASSERT_TRUE (sender.open (0));

    for (int round = 0; round < 20; ++round)
    {
        voicebus_reader* r = nullptr;
        ASSERT_EQ (voicebus_open_named (busA.c_str(), 0, &r), VOICEBUS_OK);
        std::atomic<long> result { 1 };
        std::atomic<bool> started { false };
        std::thread waiter ([&] { started = true; result = voicebus_wait (r, 1, -1); });
        while (! started)
            std::this_thread::yield();
        // Into the wait, at a different moment of it each round.
        std::this_thread::sleep_for (std::chrono::milliseconds (5 + round % 4));
        voicebus_close (r);   // under ASan, a reader freed under the wait shows here
        waiter.join();
        EXPECT_EQ (result.load(), VOICEBUS_ERR_INTERRUPTED) << round;
    }
}

// A thread that waits sleeps between its own looks at the bus, up to 100 ms at a time where
// the sender's blocks are that long apart (4800 samples at 48 kHz, a passive reader: no
// heartbeat to beat). An interrupt or a close ends that sleep at once, in the middle of it.
TEST_F (ReaderContract, InterruptAndCloseEndAWaitersSleepBetweenItsLooksAtOnce)
{
    ASSERT_TRUE (sender.open (0));
    constexpr std::uint32_t longBlock = 4800;

    for (const bool byClose : { false, true })
    {
        SCOPED_TRACE (byClose ? "close" : "interrupt");
        voicebus_reader* r = nullptr;
        ASSERT_EQ (voicebus_open_named (busA.c_str(), VOICEBUS_OPEN_PASSIVE, &r), VOICEBUS_OK);
        std::vector<float> x (VOICEBUS_RING_SAMPLES);

        // The looks learn the sender's rhythm from a few blocks, 100 ms apart.
        auto due = std::chrono::steady_clock::now();
        for (int k = 0; k < 6; ++k)
        {
            due += 100ms;
            std::this_thread::sleep_until (due);
            send (longBlock);
            voicebus_wait (r, 1, 200);
            voicebus_read (r, x.data(), (long) x.size());
        }

        std::atomic<long> result { 1 };
        std::atomic<std::int64_t> returnedAt { 0 };
        std::thread waiter ([&] {
            result = voicebus_wait (r, 1, -1);
            returnedAt = monotonicNs();
        });

        // Just after the block's look: the waiter's next look is most of a block away.
        std::this_thread::sleep_for (20ms);
        const auto askedAt = monotonicNs();

        if (byClose)
            voicebus_close (r);
        else
            voicebus_interrupt (r);

        waiter.join();
        EXPECT_EQ (result.load(), VOICEBUS_ERR_INTERRUPTED);
        EXPECT_LT ((returnedAt.load() - askedAt) * 1e-6, 40.0) << "ms from the ask to the wait's return: the sleep ran on to the next look";

        if (! byClose)
            voicebus_close (r);
    }
}

TEST_F (ReaderContract, WaitStatesItsLimitsAndPromisesWhatReadGives)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();

    EXPECT_EQ (voicebus_wait (reader.get(), VOICEBUS_RING_SAMPLES / 2 + 1, 0), VOICEBUS_ERR_ARGUMENT);
    EXPECT_EQ (voicebus_wait (reader.get(), -1, 0), VOICEBUS_ERR_ARGUMENT);

    // More than the ring: wait says what a read then delivers, not what was written.
    for (int k = 0; k < 80; ++k)
        send (512);

    const long promised = voicebus_wait (reader.get(), VOICEBUS_RING_SAMPLES / 2, 0);
    ASSERT_GE (promised, VOICEBUS_RING_SAMPLES / 2);
    std::vector<float> got (VOICEBUS_RING_SAMPLES);
    EXPECT_EQ (voicebus_read (reader.get(), got.data(), (long) got.size()), promised);

    // timeout_ms < 0 waits for as long as it takes.
    std::thread later ([this] { std::this_thread::sleep_for (150ms); send (256); });
    EXPECT_EQ (voicebus_wait (reader.get(), 256, -1), 256);
    later.join();
}

// ---- processes ---------------------------------------------------------------------------

TEST_F (ReaderContract, AForkedChildCannotUseTheReaderAndClosesItByUnmapping)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();
    send (64);

    const pid_t child = ::fork();

    if (child == 0)
    {
        float x[64];
        voicebus_stats s {};
        int failures = 0;
        failures += voicebus_read (reader.get(), x, 64) != VOICEBUS_ERR_ARGUMENT;
        failures += voicebus_wait (reader.get(), 1, 10) != VOICEBUS_ERR_ARGUMENT;
        failures += voicebus_get_stats (reader.get(), &s, sizeof (s)) != VOICEBUS_ERR_ARGUMENT;
        failures += voicebus_get_fd (reader.get()) != VOICEBUS_ERR_ARGUMENT;
        voicebus_close (reader.release());   // must not join a thread this process does not have
        ::_exit (failures);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status)) << "the child died of signal " << WTERMSIG (status);
    EXPECT_EQ (WEXITSTATUS (status), 0) << "calls in the child that did not refuse";

    // The parent's reader is untouched.
    float x[64];
    EXPECT_EQ (voicebus_read (reader.get(), x, 64), 64);
}

// ---- the heartbeat -------------------------------------------------------------------------

TEST_F (ReaderContract, AReaderThatStopsReadingStopsTheHeartbeatAndStartsItAgainWhenItReads)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();
    auto& header = sender.getSegment()->header;
    const auto heartbeat = [&] { return headerWord (header.receiverHeartbeat).load(); };

    const auto atOpen = heartbeat();
    std::this_thread::sleep_for (100ms);
    EXPECT_NE (heartbeat(), atOpen) << "a reader that was just opened beats";

    // Nothing read for more than a second: a hung application is not "Connected".
    std::this_thread::sleep_for (1200ms);
    const auto stopped = heartbeat();
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (heartbeat(), stopped);

    float x[16];
    voicebus_read (reader.get(), x, 16);
    std::this_thread::sleep_for (60ms);
    EXPECT_NE (heartbeat(), stopped);

    // A thread waiting in voicebus_wait is reading, however long the wait.
    std::thread waiter ([&] { voicebus_wait (reader.get(), 1, 1500); });
    std::this_thread::sleep_for (1300ms);
    const auto duringWait = heartbeat();
    std::this_thread::sleep_for (60ms);
    EXPECT_NE (heartbeat(), duringWait);
    waiter.join();
}

namespace
{
    /** The longest the heartbeat word certainly stood still (ms), sampled every millisecond
        while `run` goes on: from the first sample that saw a value to the last that saw it
        again. A late sample only shortens it. */
    template <typename Run>
    double longestCertainStillness (const VoiceBusHeader& header, Run&& run)
    {
        std::atomic<bool> done { false };
        double longest = 0.0;
        std::thread sampler ([&] {
            auto value = headerWord (const_cast<VoiceBusHeader&> (header).receiverHeartbeat).load();
            auto firstSeen = monotonicNs(), lastSeen = firstSeen;

            while (! done.load())
            {
                std::this_thread::sleep_for (1ms);
                const auto now = monotonicNs();
                const auto beat = headerWord (const_cast<VoiceBusHeader&> (header).receiverHeartbeat).load();

                if (beat == value)
                    lastSeen = now;
                else
                {
                    longest = std::max (longest, (double) (lastSeen - firstSeen) * 1e-6);
                    value = beat;
                    firstSeen = lastSeen = now;
                }
            }

            longest = std::max (longest, (double) (lastSeen - firstSeen) * 1e-6);
        });

        run();
        done = true;
        sampler.join();
        return longest;
    }
} // namespace

// The contract's heartbeat, a change at least every 20 ms while the application reads, however
// it reads and whether blocks come or not: the looks beat it when they come often enough, and
// a look is made for it alone when they do not. A waiting thread that makes the looks, and one
// that leaves the waiting to the reads, hands it on without a lapse.
TEST_F (ReaderContract, TheHeartbeatMovesEveryTwentyMsHoweverTheApplicationReads)
{
    struct Case
    {
        const char* name;
        bool blocks;      // a sender at 512 samples every 10.7 ms
        bool waits;       // the application waits in voicebus_wait (else it reads every 100 ms)
        bool thenReads;   // then stops waiting and reads every 100 ms
    };

    const Case cases[] = {
        { "no blocks, reads only", false, false, false },
        { "no blocks, a thread waiting", false, true, false },
        { "blocks, reads only", true, false, false },
        { "blocks, a thread waiting", true, true, false },
        { "blocks, a thread waiting, then reads only", true, true, true },
    };

    ASSERT_TRUE (sender.open (0));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto reader = openA();
        std::atomic<bool> sending { c.blocks };
        std::thread peer ([&] {
            auto due = std::chrono::steady_clock::now();
            while (sending.load())
            {
                due += std::chrono::nanoseconds (10'666'667);
                std::this_thread::sleep_until (due);
                send (512);
            }
        });

        const double still = longestCertainStillness (sender.getSegment()->header, [&] {
            std::vector<float> x (VOICEBUS_RING_SAMPLES);
            const auto end = std::chrono::steady_clock::now() + 800ms;

            if (c.waits)
                while (std::chrono::steady_clock::now() < end)
                {
                    voicebus_wait (reader.get(), 1, 200);
                    voicebus_read (reader.get(), x.data(), (long) x.size());
                }

            if (! c.waits || c.thenReads)
                for (int k = 0; k < 8; ++k)
                {
                    std::this_thread::sleep_for (100ms);
                    voicebus_read (reader.get(), x.data(), (long) x.size());
                }
        });

        sending = false;
        peer.join();
        EXPECT_LT (still, 20.0) << "ms without a heartbeat";
    }
}

// The descriptor works for an application that asks for it whenever it does: samples already
// waiting make it readable at once, and it goes on being rung for each block while another of
// the application's threads waits in voicebus_wait (and so makes the looks).
TEST_F (ReaderContract, TheDescriptorAskedForLateWorksAlongsideAWaitingThread)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();
    std::vector<float> x (VOICEBUS_RING_SAMPLES);

    send (256);
    ASSERT_EQ (voicebus_wait (reader.get(), 256, 1000), 256);
    const int fd = voicebus_get_fd (reader.get());
    ASSERT_GE (fd, 0);
    EXPECT_TRUE (readable (fd, 1000)) << "256 samples wait since before the descriptor was asked for";
    EXPECT_EQ (voicebus_read (reader.get(), x.data(), (long) x.size()), 256);
    EXPECT_FALSE (readable (fd));

    std::atomic<bool> stop { false };
    std::thread waiter ([&] {
        while (! stop.load())
            voicebus_wait (reader.get(), VOICEBUS_RING_SAMPLES / 2, 50);   // never satisfied: it only looks
    });

    for (int k = 0; k < 5; ++k)
    {
        std::this_thread::sleep_for (11ms);
        send (512);
        EXPECT_TRUE (readable (fd, 1000)) << "block " << k;
        EXPECT_EQ (voicebus_read (reader.get(), x.data(), (long) x.size()), 512) << "block " << k;
    }

    stop = true;
    voicebus_interrupt (reader.get());
    waiter.join();
}

// ---- a segment replaced under the reader ---------------------------------------------------

TEST_F (ReaderContract, ASegmentReplacedUnderTheReaderIsFollowedAndCounted)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();
    send (512);
    std::vector<float> got (VOICEBUS_RING_SAMPLES);
    EXPECT_EQ (voicebus_read (reader.get(), got.data(), (long) got.size()), 512);

    // Removed and made again by a new sender; the old one lets go of its mapping.
    sender.close();
    ASSERT_TRUE (removeNamedSegment (busA.c_str()));
    VoiceBus replacement;
    ASSERT_TRUE (replacement.open (0));

    voicebus_stats s {};
    ASSERT_TRUE (eventually ([&] { voicebus_get_stats (reader.get(), &s, sizeof (s)); return s.reopened == 1; }, 4000ms))
        << "the reader stayed on the removed segment";

    std::vector<float> block (300, 0.25f);
    replacement.writeBlock (block.data(), 300, 44100.0);
    EXPECT_EQ (voicebus_wait (reader.get(), 300, 1000), 300);
    EXPECT_EQ (voicebus_read (reader.get(), got.data(), (long) got.size()), 300);
    EXPECT_EQ (got[0], 0.25f);
    voicebus_get_stats (reader.get(), &s, sizeof (s));
    EXPECT_EQ (s.sample_rate, 44100.0);
    replacement.close();
}

// ---- descriptor, timed reads, sized structs ------------------------------------------------

TEST_F (ReaderContract, TheDescriptorIsReadableWhileSamplesWait)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();
    const int fd = voicebus_get_fd (reader.get());
    ASSERT_GE (fd, 0);
    EXPECT_FALSE (readable (fd));

    send (480);
    EXPECT_TRUE (readable (fd, 1000)) << "no POLLIN for a block";

    std::vector<float> got (100);
    EXPECT_EQ (voicebus_read (reader.get(), got.data(), 100), 100);
    EXPECT_TRUE (readable (fd)) << "380 samples still wait";
    got.resize (VOICEBUS_RING_SAMPLES);
    EXPECT_EQ (voicebus_read (reader.get(), got.data(), (long) got.size()), 380);
    EXPECT_FALSE (readable (fd)) << "nothing is left";

    send (64);
    EXPECT_TRUE (readable (fd, 1000)) << "readable again for the next block";
}

TEST_F (ReaderContract, TimedReadsSayWhereTheSamplesSitAndWhenTheyCame)
{
    ASSERT_TRUE (sender.open (0));
    send (1000);   // before the reader: position 1000 is where it joins
    auto reader = openA();

    const auto sentAt = monotonicNs();
    send (480);
    ASSERT_EQ (voicebus_wait (reader.get(), 480, 1000), 480);

    std::vector<float> got (100);
    std::uint64_t position = 0;
    std::int64_t arrival = 0;
    EXPECT_EQ (voicebus_read_timed (reader.get(), got.data(), 100, &position, &arrival), 100);
    EXPECT_EQ (position, 1000u);
    EXPECT_GE (arrival, sentAt);
    EXPECT_LE (arrival, monotonicNs());

    EXPECT_EQ (voicebus_read_timed (reader.get(), got.data(), 100, &position, nullptr), 100);
    EXPECT_EQ (position, 1100u);
    EXPECT_EQ (voicebus_read_timed (reader.get(), got.data(), 100, nullptr, nullptr), 100);
}

// A reader that times every block takes the earliest of its stamps as its line, so a stamp
// that comes before its block landed moves the line early for good. The sender here is a host
// whose blocks come 0-3 ms late, so that many land after the fine looks around their floor.
TEST_F (ReaderContract, EveryBlockTimedNeverStampsABlockBeforeItLanded)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA (VOICEBUS_OPEN_EVERY_BLOCK_TIMED);
    constexpr std::uint32_t block = 441;
    constexpr int blocks = 300;   // 3 s: the first seconds, when the floor is still learned
    std::vector<std::int64_t> startedAt (blocks + 1, 0);
    std::atomic<int> published { 0 };

    std::thread host ([&] {
        const auto start = std::chrono::steady_clock::now();
        unsigned seed = 7;
        for (int b = 0; b < blocks; ++b)
        {
            seed = seed * 1103515245u + 12345u;
            const double late = (double) (seed >> 16 & 0x7fff) / 32768.0 * 0.003;
            std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                       std::chrono::duration<double> ((b + 1) * (double) block / 44100.0 + late)));
            startedAt[(size_t) b] = monotonicNs();
            published.store (b + 1, std::memory_order_release);
            send (block, 44100.0);
        }
    });

    std::vector<float> got (VOICEBUS_RING_SAMPLES);
    int stamped = 0, early = 0;
    std::int64_t earliest = 0;
    while (published.load() < blocks || voicebus_wait (reader.get(), 1, 0) > 0)
    {
        if (voicebus_wait (reader.get(), 1, 50) < 0)
            continue;
        const int before = published.load (std::memory_order_acquire);   // the newest block began before this
        std::uint64_t position = 0;
        std::int64_t arrival = 0;
        const long n = voicebus_read_timed (reader.get(), got.data(), (long) got.size(), &position, &arrival);
        if (n <= 0 || before == 0)
            continue;
        // The block the stamp is of: the one whose samples end where the read ended.
        const auto newest = (int) ((position + (std::uint64_t) n) / block) - 1;
        if (newest < 0 || newest >= before)
            continue;
        ++stamped;
        if (arrival < startedAt[(size_t) newest])
            if (++early == 1 || startedAt[(size_t) newest] - arrival > earliest)
                earliest = startedAt[(size_t) newest] - arrival;
    }
    host.join();

    EXPECT_GT (stamped, blocks / 2);
    EXPECT_EQ (early, 0) << early << " of " << stamped << " stamps came before their block was written, up to "
                         << earliest / 1000 << " us";
}

TEST_F (ReaderContract, TimedPositionsAreWidenedPastTheIndexWrap)
{
    ASSERT_TRUE (sender.open (0));
    auto& header = sender.getSegment()->header;
    headerWord (header.writeIndex).store (0xFFFFFF00u);   // a stream about to wrap its 32-bit index
    auto reader = openA();

    std::vector<float> block (512, 0.5f);
    sender.writeBlock (block.data(), 512, 48000.0);
    std::vector<float> got (VOICEBUS_RING_SAMPLES);
    std::uint64_t position = 0;
    EXPECT_EQ (voicebus_read_timed (reader.get(), got.data(), 300, &position, nullptr), 300);
    EXPECT_EQ (position, 0xFFFFFF00u);
    EXPECT_EQ (voicebus_read_timed (reader.get(), got.data(), 300, &position, nullptr), 212);
    EXPECT_EQ (position, 0xFFFFFF00ull + 300u) << "widened, not wrapped to a small number";
}

TEST_F (ReaderContract, StatsWriteNoFurtherThanTheCallersStruct)
{
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();
    const auto counts = [&] { voicebus_stats s {}; voicebus_get_stats (reader.get(), &s, sizeof (s)); return s; };
    ASSERT_TRUE (eventually ([&] { return counts().looks > 0; })) << "the watcher never looked";
    send (512);
    ASSERT_TRUE (eventually ([&] { return counts().blocks == 1; })) << "the watcher never saw the block";

    // Callers built against older, shorter structs: before sender_id, and 1.0's (up to reopened).
    struct Case { const char* caller; size_t size; };
    const Case cases[] = { { "before sender_id", offsetof (voicebus_stats, sender_id) },
                           { "1.0", offsetof (voicebus_stats, looks) } };
    static_assert (offsetof (voicebus_stats, looks) == offsetof (voicebus_stats, reopened) + sizeof (uint64_t),
                   "1.0's struct ends at reopened, with nothing between it and the appended counts");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.caller);
        struct { voicebus_stats s; unsigned char after[16]; } guarded;
        std::memset (&guarded, 0xAB, sizeof (guarded));

        ASSERT_EQ (voicebus_get_stats (reader.get(), &guarded.s, c.size), VOICEBUS_OK);
        EXPECT_EQ (guarded.s.sample_rate, 48000.0);
        const auto* bytes = reinterpret_cast<const unsigned char*> (&guarded);
        for (size_t i = c.size; i < sizeof (guarded); ++i)
            ASSERT_EQ (bytes[i], 0xAB) << "byte " << i << " written";
        if (c.size > offsetof (voicebus_stats, reopened))
        {
            EXPECT_EQ (guarded.s.reopened, 0u) << "the caller's last field is written";
        }
    }

    voicebus_stats s {};
    EXPECT_EQ (voicebus_get_stats (reader.get(), &s, 0), VOICEBUS_ERR_ARGUMENT);
    ASSERT_EQ (voicebus_get_stats (reader.get(), &s, sizeof (s)), VOICEBUS_OK);
    EXPECT_EQ (s.sender_id, headerWord (sender.getSegment()->header.senderId).load());
    EXPECT_EQ (s.reopened, 0u);
    EXPECT_EQ (s.block_size, 0) << "not known after one block";

    for (int k = 0; k < 4; ++k)
    {
        std::this_thread::sleep_for (15ms);
        send (480);
    }

    EXPECT_TRUE (eventually ([&] { voicebus_get_stats (reader.get(), &s, sizeof (s)); return s.block_size == 480; }, 1000ms))
        << "the sender's block: " << s.block_size;
}

// A sender in real time for about a second, a thread waiting in voicebus_wait: the counts of
// the looks say what they saw. The waiting thread makes the looks itself, so no doorbell rings.
// Only counts are compared, never times.
TEST_F (ReaderContract, StatsCountTheWatchersLooksBlocksAndWakeUps)
{
    constexpr int blocks = 94, block = 512;
    constexpr double rate = 48000.0;
    ASSERT_TRUE (sender.open (0));
    auto reader = openA();

    voicebus_stats s {};
    ASSERT_TRUE (eventually ([&] { voicebus_get_stats (reader.get(), &s, sizeof (s)); return s.looks > 0; }))
        << "the watcher never looked";
    EXPECT_EQ (s.blocks, 0u);
    EXPECT_EQ (s.wakeups, 0u) << "nothing landed, nobody to wake";

    std::atomic<long> got { 0 };
    std::thread waiter ([&] {
        std::vector<float> x (VOICEBUS_RING_SAMPLES);
        while (got.load() < (long) blocks * block)
        {
            if (voicebus_wait (reader.get(), 1, 2000) < 0)
                return;
            got += voicebus_read (reader.get(), x.data(), (long) x.size());
        }
    });

    auto due = std::chrono::steady_clock::now();
    for (int k = 0; k < blocks; ++k)
    {
        due += std::chrono::nanoseconds ((std::int64_t) (block * 1e9 / rate));
        std::this_thread::sleep_until (due);
        send (block, rate);
    }
    waiter.join();
    ASSERT_EQ (got.load(), (long) blocks * block);

    EXPECT_TRUE (eventually ([&] { voicebus_get_stats (reader.get(), &s, sizeof (s)); return s.blocks >= (uint64_t) blocks; }))
        << "blocks seen: " << s.blocks;
    EXPECT_EQ (s.blocks, (uint64_t) blocks) << "the block counter moved once per block";
    EXPECT_GE (s.looks, s.blocks) << "a block is seen by a look";
    EXPECT_LE (s.heartbeat_wakes, s.looks);
    EXPECT_EQ (s.wakeups, 0u) << "the waiting thread looks itself: nothing needs to wake it, nor rings the descriptor nobody asked for";
    std::printf ("[ counts   ] %d blocks: %.2f looks per block (%.2f of them heartbeat-only), %.2f wake-ups per block\n",
                 blocks, (double) s.looks / (double) s.blocks, (double) s.heartbeat_wakes / (double) s.blocks,
                 (double) s.wakeups / (double) s.blocks);

    // The counts only grow, and a look is counted before any heartbeat wake it made.
    voicebus_stats later {};
    ASSERT_EQ (voicebus_get_stats (reader.get(), &later, sizeof (later)), VOICEBUS_OK);
    EXPECT_GE (later.looks, s.looks);
    EXPECT_GE (later.heartbeat_wakes, s.heartbeat_wakes);
    EXPECT_EQ (later.blocks, s.blocks);
    EXPECT_LE (later.heartbeat_wakes, later.looks);
}

TEST (ReaderVersion, OneVersionEverywhere)
{
    EXPECT_STREQ (voicebus_version(), VOICEBUS_VERSION_STRING);
    EXPECT_EQ (std::to_string (VOICEBUS_VERSION_MAJOR) + "." + std::to_string (VOICEBUS_VERSION_MINOR) + "."
                   + std::to_string (VOICEBUS_VERSION_PATCH),
               VOICEBUS_VERSION_STRING);
    EXPECT_EQ (VOICEBUS_RING_SAMPLES, (int) kVoiceBusRingSize);
}

// ---- opening ------------------------------------------------------------------------------

TEST_F (ReaderContract, AnUnpreparedSegmentThatTheReaderDidNotMakeIsLeftAlone)
{
    VoiceBusMapping made (busA);   // exists, full size, all zero: its maker has not prepared it yet
    ASSERT_TRUE (made.ok());
    auto reader = openA();
    std::this_thread::sleep_for (30ms);
    EXPECT_EQ (made.header().magic, 0u);

    float x[4];
    EXPECT_EQ (voicebus_read (reader.get(), x, 4), 0);
}

// ---- probe -------------------------------------------------------------------------------

TEST_F (ReaderContract, ProbeLooksWithoutCreatingOrWriting)
{
    voicebus_bus_info info {};
    ASSERT_EQ (voicebus_probe ('a', &info, sizeof (info)), VOICEBUS_OK);
    EXPECT_EQ (info.exists, 0);
    EXPECT_FALSE (segmentExists (busA)) << "a probe made the segment";

    EXPECT_EQ (voicebus_probe ('I', &info, sizeof (info)), VOICEBUS_ERR_ARGUMENT);
    EXPECT_EQ (voicebus_probe ('A', nullptr, sizeof (info)), VOICEBUS_ERR_ARGUMENT);

    struct Case { const char* name; std::uint32_t magic; int format; };
    const Case cases[] = {
        { "unprepared", 0, VOICEBUS_FORMAT_UNINITIALISED },
        { "ours", kVoiceBusMagic, VOICEBUS_FORMAT_OK },
        { "another version", kVoiceBusMagic + 1, VOICEBUS_FORMAT_FOREIGN },
    };

    for (const auto& c : cases)
    {
        removeNamedSegment (busA.c_str());
        VoiceBusMapping peer (busA);
        if (c.magic == kVoiceBusMagic)
            initialiseSegment (peer.segment());
        peer.header().magic = c.magic;
        peer.header().writeIndex = 1234;
        peer.header().sampleRate = 44100.0;
        peer.header().receiverHeartbeat = 77;
        const std::vector<unsigned char> before (peer.bytes(), peer.bytes() + kVoiceBusSegmentSize);

        std::memset (&info, 0xAB, sizeof (info));
        ASSERT_EQ (voicebus_probe ('A', &info, sizeof (info)), VOICEBUS_OK) << c.name;
        EXPECT_EQ (info.exists, 1) << c.name;
        EXPECT_EQ (info.format, c.format) << c.name;
        EXPECT_EQ (info.write_index, c.format == VOICEBUS_FORMAT_OK ? 1234u : 0u) << c.name;
        EXPECT_EQ (info.sample_rate, c.format == VOICEBUS_FORMAT_OK ? 44100.0 : 0.0) << c.name;
        EXPECT_EQ (info.heartbeat, c.format == VOICEBUS_FORMAT_OK ? 77u : 0u) << c.name;
        EXPECT_EQ (std::memcmp (peer.bytes(), before.data(), before.size()), 0) << c.name << ": the probe wrote";
    }
}

// ---- the header's rate --------------------------------------------------------------------

TEST_F (ReaderContract, ARateNoHostRunsAtReadsAsUnknownWhileTheBlocksAreFollowed)
{
    constexpr std::uint32_t block = 256;

    for (const auto& c : headerRates)
    {
        SCOPED_TRACE (c.name);
        removeNamedSegment (busA.c_str());
        VoiceBusMapping peer (busA);
        ASSERT_TRUE (peer.ok());
        initialiseSegment (peer.segment());

        auto reader = openA();
        ASSERT_NE (reader, nullptr);
        const int fd = voicebus_get_fd (reader.get());
        ASSERT_GE (fd, 0);

        // A peer that sends as the plug-in does, with this rate in the header. Each block waits
        // for the watcher to have looked at it (the descriptor turns readable at that look), so
        // that its schedule and clock fit take every block, one at a time, at this rate.
        headerWord (peer.header().senderId).store (3, std::memory_order_relaxed);
        std::vector<float> got (kVoiceBusRingSize);
        long received = 0;

        for (std::uint32_t k = 0; k < 10; ++k)
        {
            peerSendsBlock (peer.segment(), block, c.rate);
            ASSERT_TRUE (readable (fd, 3000)) << "block " << k << " unnoticed";
            const long n = voicebus_read (reader.get(), got.data(), (long) got.size());
            ASSERT_EQ (n, (long) block) << "block " << k;
            EXPECT_EQ (got[0], (float) (k * block)) << "block " << k;
            received += n;
        }

        const double expected = c.known ? c.rate : 0.0;
        voicebus_stats stats {};
        ASSERT_EQ (voicebus_get_stats (reader.get(), &stats, sizeof (stats)), VOICEBUS_OK);
        EXPECT_EQ (stats.sample_rate, expected);
        EXPECT_EQ (stats.received, (std::uint64_t) received);
        EXPECT_EQ (stats.block_size, (long) block) << "the watcher stopped following the blocks";
        if (! c.known)
        {
            EXPECT_TRUE (std::isnan (stats.drift_ppm)) << "a drift against an unknown rate: " << stats.drift_ppm;
        }

        voicebus_bus_info info {};
        ASSERT_EQ (voicebus_probe ('A', &info, sizeof (info)), VOICEBUS_OK);
        EXPECT_EQ (info.sample_rate, expected);
    }
}
