// What hosts get wrong, done to the processor the plug-in is built from: calls out of order,
// nonsense rates and sizes, blocks longer than announced, state from another thread while
// audio runs, and many instances on one bus. Whatever happens, nothing crashes, nothing is
// stored outside the segment, and the audio leaves as it came, bit for bit.

#include "BitExact.h"
#include "plugin/VoiceSendProcessor.h"
#include "TestBuses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    juce::AudioBuffer<float> signal (int channels, int samples, int seed)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, std::sin ((float) (seed * 7919 + c * 131 + i) * 0.01f) * 0.9f);
        return buffer;
    }

    /** Processes a block and says whether it came back unchanged and, for the bus's only
        writer whose bus nobody switches meanwhile, whether the write index moved by no more
        than the block held. (A switch on another thread unmaps the segment: then the test
        must not look at it.) */
    ::testing::AssertionResult passesThrough (VoiceSendProcessor& processor, int channels, int samples, int seed, bool soleWriter = true)
    {
        auto io = signal (channels, samples, seed);
        const auto original = io;
        auto* segment = soleWriter ? processor.getVoiceBus().getSegment() : nullptr;
        const auto before = segment != nullptr ? segment->header.writeIndex : 0u;
        juce::MidiBuffer midi;
        processor.processBlock (io, midi);

        if (! identical (io, original))
            return ::testing::AssertionFailure() << "the audio changed";
        if (segment != nullptr && segment->header.writeIndex - before > (std::uint32_t) samples)
            return ::testing::AssertionFailure() << "the write index moved by more than the block";
        return ::testing::AssertionSuccess();
    }

    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
}

struct Misbehaviour
{
    const char* name;
    std::function<void (VoiceSendProcessor&)> before;   // what the host does first
    int channels, samples;                              // then the block it sends
};

class HostMisbehaviour : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P (HostMisbehaviour, AudioPassesBitExactAndNothingBreaks)
{
    const auto& c = GetParam();
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    c.before (processor);

    for (int k = 0; k < 8; ++k)
        EXPECT_TRUE (passesThrough (processor, c.channels, c.samples, k)) << c.name << ", block " << k;

    // And a sane prepare afterwards brings sending back.
    processor.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (passesThrough (processor, 2, 512, 99)) << c.name;
    EXPECT_GT (processor.getVoiceBus().getSegment()->header.blockCounter, 0u) << c.name << ": sending again after a sane prepare";
}

INSTANTIATE_TEST_SUITE_P (Cases, HostMisbehaviour, ::testing::Values (
    Misbehaviour { "processBeforePrepare", [] (VoiceSendProcessor&) {}, 2, 512 },
    Misbehaviour { "blockSizeZero", [] (VoiceSendProcessor& p) { p.prepareToPlay (48000.0, 0); }, 2, 64 },
    Misbehaviour { "blockSizeNegative", [] (VoiceSendProcessor& p) { p.prepareToPlay (48000.0, -512); }, 2, 64 },
    Misbehaviour { "rateZero", [] (VoiceSendProcessor& p) { p.prepareToPlay (0.0, 512); }, 2, 512 },
    Misbehaviour { "rateNaN", [] (VoiceSendProcessor& p) { p.prepareToPlay (notANumber, 512); }, 2, 512 },
    Misbehaviour { "rateHuge", [] (VoiceSendProcessor& p) { p.prepareToPlay (1e9, 512); }, 2, 512 },
    Misbehaviour { "rateNegative", [] (VoiceSendProcessor& p) { p.prepareToPlay (-44100.0, 512); }, 2, 512 },
    Misbehaviour { "longerThanAnnounced", [] (VoiceSendProcessor& p) { p.prepareToPlay (48000.0, 64); }, 2, 8192 },
    Misbehaviour { "moreChannelsThanUsual", [] (VoiceSendProcessor& p) { p.prepareToPlay (48000.0, 256); }, 16, 256 },
    Misbehaviour { "releasedThenProcessed", [] (VoiceSendProcessor& p) { p.prepareToPlay (48000.0, 256); p.releaseResources(); }, 2, 256 },
    Misbehaviour { "preparedTwiceSmallerSecond", [] (VoiceSendProcessor& p) { p.prepareToPlay (48000.0, 4096); p.prepareToPlay (48000.0, 32); }, 2, 4096 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

// A host restoring state from its message thread while the audio thread runs (some do, on
// project load or undo): every block still passes through unchanged, and the bus follows.
TEST (HostMisbehaviourThreads, StateSetFromAnotherThreadWhileProcessing)
{
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    processor.prepareToPlay (48000.0, 256);

    std::vector<juce::MemoryBlock> states;
    for (int bus = 0; bus < 3; ++bus)
    {
        VoiceSendProcessor source { names.prefix };
        source.selectBus (bus);
        source.gainDb = -6.0f * (float) bus;
        states.emplace_back();
        source.getStateInformation (states.back());
    }

    std::atomic<bool> done { false };
    std::thread host ([&] {
        for (int k = 0; k < 2000; ++k)
            processor.setStateInformation (states[(size_t) k % states.size()].getData(), (int) states[(size_t) k % states.size()].getSize());
        done = true;
    });

    int blocks = 0, failures = 0;
    while (! done.load())
        failures += passesThrough (processor, 2, 256, blocks++, false) ? 0 : 1;
    host.join();

    EXPECT_EQ (failures, 0) << "of " << blocks << " blocks";
    EXPECT_GT (blocks, 0);
}

// 64 instances at once, all on bus A (a template with the plug-in on every track): each
// passes its audio through, each block reaches the ring, and the others are counted as other
// senders rather than stopped.
TEST (HostMisbehaviourThreads, SixtyFourInstancesOnOneBus)
{
    ScopedBusNames names;
    std::vector<std::unique_ptr<VoiceSendProcessor>> instances;

    for (int i = 0; i < 64; ++i)
    {
        instances.push_back (std::make_unique<VoiceSendProcessor> (names.prefix));
        instances.back()->prepareToPlay (48000.0, 128);
    }

    const auto& header = instances.front()->getVoiceBus().getSegment()->header;
    const auto blocksBefore = header.blockCounter;
    std::vector<std::thread> tracks;
    std::atomic<int> failures { 0 };

    for (int t = 0; t < 4; ++t)
        tracks.emplace_back ([&, t] {
            for (int round = 0; round < 50; ++round)
                for (int i = t; i < 64; i += 4)
                    if (! passesThrough (*instances[(size_t) i], 2, 128, round * 64 + i, false))
                        ++failures;
        });

    for (auto& track : tracks)
        track.join();

    EXPECT_EQ (failures.load(), 0);
    EXPECT_EQ (header.blockCounter - blocksBefore, 64u * 50u) << "every block of every instance reached the ring";
    for (const auto& instance : instances)
        EXPECT_TRUE (instance->getVoiceBus().isOpen());
}
