// One thread processes blocks as fast as it can while another switches buses and restores
// state thousands of times. Built with ThreadSanitizer too, where any race is a failure.

#include "TestBuses.h"
#include "plugin/VoiceSendProcessor.h"
#include "plugin/VoiceSendStateFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    constexpr int blockSize = 96;

    juce::MemoryBlock stateFor (int bus)
    {
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary (VoiceSendState { bus, true, -3.0f }.toXml(), blob);
        return blob;
    }
}

TEST (BusSwitchStress, BlocksNeverStraddleTwoSegmentsWhileBusesChange)
{
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    processor.prepareToPlay (48000.0, blockSize);

    // Make every segment now and watch them all, so the loop below can count the blocks that
    // really landed somewhere.
    std::vector<std::unique_ptr<VoiceBusMapping>> peers;
    for (int b = 0; b < kNumVoiceBuses; ++b)
    {
        processor.selectBus (b);
        peers.push_back (std::make_unique<VoiceBusMapping> (names.name (b), VoiceBusMapping::existingOnly));
        ASSERT_TRUE (peers.back()->ok());
    }

    const auto blocksWritten = [&peers] {
        std::uint64_t sum = 0;
        for (const auto& peer : peers)
            sum += headerWord (peer->header().blockCounter).load (std::memory_order_relaxed);
        return sum;
    };

    std::atomic<bool> stop { false };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        buffer.clear();
        buffer.setSample (0, 0, 0.5f);

        while (! stop.load (std::memory_order_relaxed))
            processor.processBlock (buffer, midi);
    });

    std::mt19937 rng (1234);
    juce::MemoryBlock states[kNumVoiceBuses];
    for (int b = 0; b < kNumVoiceBuses; ++b)
        states[b] = stateFor (b);

    // Left alone, the two threads rarely meet: a bus is open only between two switches, and on
    // a starved machine every burst of the audio thread can fall while this thread is inside a
    // switch, so nothing lands at all. Every eighth switch therefore holds the bus until a block
    // has landed, and the next switch follows straight after it, with the audio thread running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    std::uint64_t held = 0;

    for (int i = 0; i < 4000; ++i)
    {
        const int bus = (int) (rng() % kNumVoiceBuses);

        if (i % 3 == 0)
            processor.setStateInformation (states[bus].getData(), (int) states[bus].getSize());
        else
            processor.selectBus (bus);

        processor.sendEnabled = (i % 11) != 0;

        if (i % 8 == 0 && processor.sendEnabled)
        {
            const auto before = blocksWritten();
            while (blocksWritten() == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ++held;
        }
    }

    stop = true;
    audio.join();

    // Every block went whole to one segment, so each segment's index is its block count
    // times the block size.
    for (int b = 0; b < kNumVoiceBuses; ++b)
    {
        const auto& header = peers[(size_t) b]->header();
        EXPECT_EQ ((std::uint64_t) header.writeIndex, header.blockCounter * blockSize) << "bus " << b;
    }

    EXPECT_GE (blocksWritten(), held) << "a held switch saw no block land within a minute";
}

TEST (BusSwitchStress, WriteBlockAgainstOpenAndClose)
{
    ScopedBusNames names;
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));

    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        std::vector<float> samples (blockSize, 0.125f);

        while (! stop.load (std::memory_order_relaxed))
            bus.writeBlock (samples.data(), blockSize, 44100.0);
    });

    // A hundred thousand switches: a session's worth of a user (or an automation lane) flipping
    // buses while audio runs.
    for (int i = 0; i < 100000; ++i)
    {
        if (i % 5 == 0)
            bus.close();
        else
            ASSERT_TRUE (bus.open (i % kNumVoiceBuses));
    }

    stop = true;
    audio.join();

    for (int b = 0; b < kNumVoiceBuses; ++b)
    {
        VoiceBusMapping peer (names.name (b), VoiceBusMapping::existingOnly);
        ASSERT_TRUE (peer.ok());
        EXPECT_EQ ((std::uint64_t) peer.header().writeIndex, peer.header().blockCounter * blockSize) << "bus " << b;
    }
}

TEST (SenderIds, DrawnOnManyThreadsAtOnceAreDistinctAndOdd)
{
    // Hosts construct plug-in instances on several threads; two with one id could not see each
    // other on a bus. (Under ThreadSanitizer a shared unsynchronised generator is a failure.)
    constexpr int threads = 8, perThread = 200;
    std::vector<std::uint64_t> ids (threads * perThread);
    std::vector<std::thread> workers;

    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&ids, t] {
            for (int i = 0; i < perThread; ++i)
                ids[(size_t) (t * perThread + i)] = VoiceBus { "VtUnused_" }.getSenderId();
        });

    for (auto& w : workers)
        w.join();

    for (const auto id : ids)
        ASSERT_EQ (id & 1u, 1u);

    std::sort (ids.begin(), ids.end());
    EXPECT_EQ (std::adjacent_find (ids.begin(), ids.end()), ids.end()) << "two instances drew the same id";
}
