// The audio path must not allocate, lock or call into the kernel. Two independent proofs:
// every allocation in this program is counted while a block is processed, and a forked child
// processes blocks under seccomp's strict mode, where any system call but read, write and exit
// kills it on the spot.

#include "AllocationCounter.h"
#include "NoSystemCalls.h"
#include "TestBuses.h"
#include "plugin/VoiceSendProcessor.h"
#include "voicebus/VoiceBusMapping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellumtone;
using namespace vellumtone::test;

TEST (RealtimeSafety, TheCounterSeesAllocations)
{
    AllocationCounter counter;
    // Through volatile pointers: a new and delete the compiler can see as a pair it may leave out.
    int* volatile p = new int (3);
    void* volatile q = std::malloc (16);
    delete p;
    std::free (q);
    EXPECT_EQ (counter.count(), 2) << "without this the tests below prove nothing";
}

TEST (RealtimeSafety, ProcessBlockAllocatesNothing)
{
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    processor.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> stereo (2, 1024), mono (1, 512);
    stereo.clear();
    mono.clear();
    stereo.setSample (0, 3, 0.5f);
    juce::MidiBuffer midi;

    AllocationCounter counter;

    for (int i = 0; i < 200; ++i)
    {
        processor.gainDb = (float) (i % 30) - 12.0f;
        processor.sendEnabled = (i % 7) != 0;
        processor.processBlock (stereo, midi);   // 1024: the largest block the scratch takes
        processor.processBlock (mono, midi);
    }

    EXPECT_EQ (counter.count(), 0);
    EXPECT_GT (processor.getVoiceBus().getSegment()->header.blockCounter, 0u);
}

TEST (RealtimeSafety, WriteBlockAllocatesNothing)
{
    ScopedBusNames names;
    VoiceBus bus { names.prefix };
    ASSERT_TRUE (bus.open (0));
    std::vector<float> samples (40000, 0.25f);

    AllocationCounter counter;

    for (int n : { 1, 64, 512, 32768, 40000 })
        bus.writeBlock (samples.data(), n, 48000.0);

    EXPECT_EQ (counter.count(), 0);
}

namespace
{
    /** The last sample sent into a segment. */
    float lastSent (const VoiceBusSegment& segment)
    {
        return segment.ring[(segment.header.writeIndex - 1u) & kVoiceBusRingMask];
    }
}

// The trim's ramps and the copy's fades (sending switched off and on, the fade-out on a bus
// left behind and the fade-in on the next) allocate nothing either.
TEST (RealtimeSafety, RampsAndFadesAllocateNothing)
{
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    processor.prepareToPlay (48000.0, 64);
    VoiceBusMapping busA (names.name (0), VoiceBusMapping::existingOnly);

    juce::AudioBuffer<float> buffer (2, 64);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, 64);
    juce::MidiBuffer midi;
    long allocations = 0;

    for (int round = 0; round < 16; ++round)
    {
        processor.selectBus (round % kNumVoiceBuses);   // the message thread's part, not counted

        AllocationCounter counter;
        for (int i = 0; i < 12; ++i)
        {
            processor.gainDb = (float) ((round + i) % 4) * 3.0f;
            processor.sendEnabled = (i % 6) != 5;
            processor.processBlock (buffer, midi);
        }
        allocations += counter.count();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (lastSent (busA.segment()), 0.0f) << "bus A, left behind, got no fade-out: the paths did not run";
}

TEST (RealtimeSafety, ProcessBlockMakesNoSystemCall)
{
    ScopedBusNames names;
    std::unique_ptr<VoiceSendProcessor> processor;
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    std::vector<float> samples (512, 0.5f);

    EXPECT_TRUE (makesNoSystemCall (
        [&] {
            processor = std::make_unique<VoiceSendProcessor> (names.prefix);
            processor->prepareToPlay (44100.0, 256);
            buffer.clear();
            processor->processBlock (buffer, midi);   // warm every page and lazy binding first
        },
        [&] {
            for (int i = 0; i < 1000; ++i)
            {
                buffer.setSample (i % 2, i % 256, (float) i * 1.0e-3f);
                processor->gainDb = (float) (i % 12);
                processor->processBlock (buffer, midi);
                processor->getVoiceBus().writeBlock (samples.data(), 512, 44100.0);
            }
        }));
}

// The same for the ramps and fades: a bus switch with the copy live leaves bus A to be faded
// out, sending is switched off and on, the trim changes; every block under strict mode.
TEST (RealtimeSafety, RampsAndFadesMakeNoSystemCall)
{
    ScopedBusNames names;
    std::unique_ptr<VoiceSendProcessor> processor;
    std::unique_ptr<VoiceBusMapping> busA, busB;
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;

    EXPECT_TRUE (makesNoSystemCall (
        [&] {
            processor = std::make_unique<VoiceSendProcessor> (names.prefix);
            processor->prepareToPlay (48000.0, 64);
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, 64);
            processor->processBlock (buffer, midi);
            busA = std::make_unique<VoiceBusMapping> (names.name (0), VoiceBusMapping::existingOnly);
            processor->selectBus (1);
            busB = std::make_unique<VoiceBusMapping> (names.name (1), VoiceBusMapping::existingOnly);
        },
        [&] {
            for (int i = 0; i < 400; ++i)
            {
                processor->gainDb = (float) ((i / 3) % 5) * 2.0f;
                processor->sendEnabled = (i % 40) < 30;
                processor->processBlock (buffer, midi);
            }

            // Bus A got its fade-out, bus B the rest.
            return busA->ok() && busB->ok() && lastSent (busA->segment()) == 0.0f && busB->header().writeIndex > 0;
        }));
}
