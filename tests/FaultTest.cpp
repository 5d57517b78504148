// Faults injected into running processes: a sender or a receiver killed mid-stream, a segment
// unlinked under both sides, and two senders with one reader in three processes. All of it
// inside a /dev/shm of this program's own (see main), on the real bus names.

#include "Spawn.h"
#include "PrivateShm.h"
#include "voicebus.h"
#include "voicebus/LinkMonitor.h"
#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;
using namespace std::chrono_literals;

namespace
{
    using Reader = std::unique_ptr<voicebus_reader, void (*) (voicebus_reader*)>;

    Reader openReader (char bus)
    {
        voicebus_reader* r = nullptr;
        EXPECT_EQ (voicebus_open (bus, &r), VOICEBUS_OK);
        return { r, voicebus_close };
    }

    voicebus_stats statsOf (voicebus_reader* r)
    {
        voicebus_stats s {};
        voicebus_get_stats (r, &s, sizeof (s));
        return s;
    }

    double millisSince (std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - t).count();
    }

    void killAndReap (pid_t pid, int signal)
    {
        ::kill (pid, signal);
        ::waitpid (pid, nullptr, 0);
    }
}

// The plug-in, hosted by voicesend, is killed while it sends: what the reader got is whole
// blocks of the tone (writeIndex is published after the block), and the reader says within
// 150 ms that no sender is active.
TEST (Faults, SenderKilledMidStream)
{
    auto reader = openReader ('B');
    const pid_t sender = spawnProcess ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "440", "--seconds", "30",
                                         "--bus", "B", "--block", "480" });
    ASSERT_GT (sender, 0);

    std::vector<float> got (kVoiceBusRingSize);
    std::uint64_t total = 0;
    float worst = 0.0f;
    const auto start = std::chrono::steady_clock::now();

    while (millisSince (start) < 1500.0)
    {
        voicebus_wait (reader.get(), 1, 50);
        const long n = voicebus_read (reader.get(), got.data(), (long) got.size());
        for (long i = 0; i < n; ++i)
            worst = std::max (worst, std::abs (got[(size_t) i]));
        total += (std::uint64_t) n;
    }

    ASSERT_TRUE (statsOf (reader.get()).sender_active) << "sending before the kill";
    ::kill (sender, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ::waitpid (sender, nullptr, 0);

    double goneAfter = -1.0;
    while (millisSince (killed) < 1000.0)
    {
        total += (std::uint64_t) voicebus_read (reader.get(), got.data(), (long) got.size());
        if (goneAfter < 0.0 && ! statsOf (reader.get()).sender_active)
            goneAfter = millisSince (killed);
        std::this_thread::sleep_for (5ms);
    }

    std::printf ("read %llu samples; sender reported gone %.0f ms after SIGKILL\n", (unsigned long long) total, goneAfter);
    EXPECT_GT (total, 0u);
    EXPECT_EQ (total % 480, 0u) << "only whole published blocks";
    EXPECT_LE (worst, 0.5f) << "nothing but the tone";
    EXPECT_EQ (statsOf (reader.get()).lost, 0u);
    EXPECT_GE (goneAfter, 0.0);
    EXPECT_LE (goneAfter, 150.0 + 50.0) << "150 ms, and a poll's worth of slack";
}

// A receiver (voicebus listen) is killed: the plug-in's status, polled every 50 ms as the
// editor does, turns to "No Vellumtone on bus D" about 150 ms later (the third still poll).
TEST (Faults, ReceiverKilled)
{
    VoiceBus sender;
    ASSERT_TRUE (sender.open (3));
    const pid_t receiver = spawnProcess ({ VT_VOICEBUS, "listen", "D" });
    ASSERT_GT (receiver, 0);

    LinkMonitor monitor;
    std::vector<float> block (480, 0.1f);
    auto poll = [&] {
        sender.writeBlock (block.data(), (int) block.size(), 48000.0);
        std::this_thread::sleep_for (50ms);
        return monitor.poll (sender, 3, true).text;
    };

    bool connected = false;
    for (int i = 0; i < 40 && ! connected; ++i)
        connected = poll().startsWith ("Connected");
    ASSERT_TRUE (connected) << "the listener never showed";

    killAndReap (receiver, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    int polls = 0;
    while (poll() != "No Vellumtone on bus D" && polls < 40)
        ++polls;

    std::printf ("\"No Vellumtone on bus D\" %.0f ms (%d polls) after the receiver was killed\n", millisSince (killed), polls + 1);
    EXPECT_LE (polls + 1, 4) << "within about 150 ms";
}

// The segment is unlinked while a sender and a reader both have it mapped: neither notices
// harm (their mappings stay valid), and selecting the bus again makes a fresh segment that a
// new reader hears.
TEST (Faults, SegmentUnlinkedUnderBothSides)
{
    VoiceBus sender;
    ASSERT_TRUE (sender.open (4));
    auto reader = openReader ('E');
    std::vector<float> block (480, 0.25f), got (kVoiceBusRingSize);

    for (int i = 0; i < 20; ++i)
    {
        sender.writeBlock (block.data(), 480, 48000.0);
        if (i == 10)
        {
            EXPECT_TRUE (removeNamedSegment ("VellumtoneVoiceBus_E"));
        }
        std::this_thread::sleep_for (2ms);
    }

    voicebus_wait (reader.get(), 1, 100);
    EXPECT_GT (voicebus_read (reader.get(), got.data(), (long) got.size()), 0) << "the old mapping still reads";

    ASSERT_TRUE (sender.open (4)) << "selecting the bus again";
    auto fresh = openReader ('E');
    std::uint64_t heard = 0;
    for (int i = 0; i < 20; ++i)
    {
        sender.writeBlock (block.data(), 480, 48000.0);
        voicebus_wait (fresh.get(), 480, 50);
        heard += (std::uint64_t) voicebus_read (fresh.get(), got.data(), (long) got.size());
    }

    EXPECT_GT (heard, 0u) << "a fresh segment, heard by a fresh reader";
    EXPECT_EQ (statsOf (fresh.get()).lost, 0u);
}

// Two senders and one reader, each in a process of its own: each sender counts the other on
// its blocks, and the reader keeps receiving throughout.
TEST (Faults, TwoSendersAndAReaderInThreeProcesses)
{
    auto reader = openReader ('G');
    std::vector<pid_t> senders;

    for (int s = 0; s < 2; ++s)
    {
        const pid_t pid = ::fork();
        ASSERT_GE (pid, 0);
        if (pid == 0)
        {
            VoiceBus bus;
            if (! bus.open (6))
                ::_exit (2);
            std::vector<float> block (480, s == 0 ? 0.1f : -0.1f);
            for (int i = 0; i < 150; ++i)
            {
                bus.writeBlock (block.data(), 480, 48000.0);
                ::usleep (10000);
            }
            ::_exit (bus.getForeignSenderCount() >= 1 ? 0 : 3);
        }
        senders.push_back (pid);
    }

    std::vector<float> got (kVoiceBusRingSize);
    std::uint64_t heard = 0;
    int quietSeconds = 0;
    for (int tenth = 0; tenth < 14; ++tenth)
    {
        const std::uint64_t before = heard;
        const auto until = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < until)
        {
            voicebus_wait (reader.get(), 1, 20);
            heard += (std::uint64_t) voicebus_read (reader.get(), got.data(), (long) got.size());
        }
        quietSeconds += heard == before ? 1 : 0;
    }

    for (const pid_t pid : senders)
    {
        int status = 0;
        ::waitpid (pid, &status, 0);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "a sender did not count the other (status " << status << ")";
    }

    EXPECT_EQ (quietSeconds, 0) << "the reader kept receiving";
    EXPECT_GT (heard, 0u);
}
