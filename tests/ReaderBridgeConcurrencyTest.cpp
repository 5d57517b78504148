// The receiving side's threads together, for ThreadSanitizer: a sender, the reader library
// (its watcher thread, and the thread that reads and asks for stats: a reader is one
// thread's at a time), and the bridge engine fed by that reader, played by an "audio" thread,
// watched by a status thread, while a control thread sets it up again and again, as sender
// rate and target changes do.

#include "TestBuses.h"
#include "bridge/BridgeEngine.h"
#include "voicebus.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;
using namespace std::chrono_literals;

TEST (ReaderAndBridgeThreads, RunTogetherWithoutRaces)
{
    ScopedBusNames names;
    VoiceBus sender { names.prefix };
    ASSERT_TRUE (sender.open (0));
    voicebus_reader* reader = nullptr;
    ASSERT_EQ (voicebus_open_named (names.name (0).c_str(), 0, &reader), VOICEBUS_OK);

    BridgeEngine engine (48000.0, 1024);
    ASSERT_TRUE (engine.setSenderRate (48000.0));
    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> played { 0 }, fed { 0 };
    const auto micros = [start = std::chrono::steady_clock::now()] {
        return (std::uint64_t) std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now() - start).count();
    };

    std::thread sending ([&] {
        std::vector<float> block (256, 0.2f);
        while (! stop.load())
        {
            sender.writeBlock (block.data(), 256, 48000.0);
            std::this_thread::sleep_for (1ms);
        }
    });

    std::thread feeding ([&] {
        std::vector<float> got (kVoiceBusRingSize);
        while (! stop.load())
        {
            voicebus_wait (reader, 1, 10);
            const long n = voicebus_read (reader, got.data(), (long) got.size());
            voicebus_stats stats {};
            voicebus_get_stats (reader, &stats, sizeof (stats));
            if (n > 0)
                fed += engine.push (got.data(), (std::uint32_t) n, micros());
        }
    });

    std::thread asking ([&] {
        while (! stop.load())
            (void) engine.status();
    });

    std::thread audio ([&] {
        std::vector<float> out (256);
        std::uint64_t frame = 0;
        while (! stop.load())
        {
            engine.process (out.data(), 256, micros(), frame += 256);
            played += 256;
            std::this_thread::sleep_for (2ms);
        }
    });

    for (int i = 0; i < 200; ++i)
    {
        engine.setSenderRate (i % 2 == 0 ? 44100.0 : 48000.0);
        engine.setTargetFill (i % 3 == 0 ? 0.03 : 0.02);
        engine.setFreewheeling (i % 7 == 0);
        if (i % 5 == 0)
            engine.outputXrun();
        engine.collectGarbage();
        std::this_thread::sleep_for (5ms);
    }

    stop = true;
    for (auto* t : { &sending, &feeding, &asking, &audio })
        t->join();
    engine.collectGarbage();
    voicebus_close (reader);

    EXPECT_GT (fed.load(), 0u);
    EXPECT_GT (played.load(), 0u);
}

// A thread that waits makes the looks at the bus itself while blocks land, and a close comes
// at any moment of it: the wait ends and leaves the reader before the close frees it, whatever
// its leaving still does (the watcher's takeover is set on the way out).
TEST (ReaderAndBridgeThreads, ACloseAtAnyMomentOfAWaitThatLooks)
{
    ScopedBusNames names;
    VoiceBus sender { names.prefix };
    ASSERT_TRUE (sender.open (0));
    std::atomic<bool> stop { false };

    std::thread sending ([&] {
        std::vector<float> block (64, 0.2f);
        while (! stop.load())
        {
            sender.writeBlock (block.data(), 64, 48000.0);
            std::this_thread::sleep_for (200us);
        }
    });

    for (int round = 0; round < 40; ++round)
    {
        voicebus_reader* reader = nullptr;
        ASSERT_EQ (voicebus_open_named (names.name (0).c_str(), 0, &reader), VOICEBUS_OK);
        std::atomic<bool> started { false };
        std::atomic<long> result { 1 };

        // Half the ring at 64 samples a block takes 50 ms to come: the wait only looks.
        std::thread waiter ([&] {
            started = true;
            result = voicebus_wait (reader, VOICEBUS_RING_SAMPLES / 2, -1);
        });

        while (! started.load())
            std::this_thread::yield();
        std::this_thread::sleep_for (std::chrono::microseconds (500 + 97 * round));
        voicebus_close (reader);
        waiter.join();
        EXPECT_EQ (result.load(), VOICEBUS_ERR_INTERRUPTED) << round;
    }

    stop = true;
    sending.join();
}
