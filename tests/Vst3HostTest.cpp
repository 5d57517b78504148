// The built .vst3 through JUCE's VST3 hosting, as a DAW (and a validator at its strictest)
// drives it: scanning, cold and warm opens, processing at several rates and block sizes,
// state, repeated prepare and release, and no allocation on the audio thread.

#include "AllocationCounter.h"
#include "HostedPlugin.h"
#include "PrivateShm.h"
#include "voicebus/VoiceBusFormat.h"
#include "voicebus/VoiceBusMapping.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace
{
const juce::File bundle (VT_VST3_BUNDLE);

std::unique_ptr<juce::PluginDescription> describe()
{
    return vellumtone::scanVst3 (bundle);
}

    std::unique_ptr<juce::AudioPluginInstance> instantiate (double rate = 48000.0, int block = 512)
    {
        juce::String error;
        return vellumtone::loadVst3 (bundle, rate, block, error);
    }

    void fillWithSignal (juce::AudioBuffer<float>& buffer, std::mt19937& rng)
    {
        std::uniform_real_distribution<float> level (-1.0f, 1.0f);

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (c, i, level (rng));
    }

    /** Runs one block through the plug-in; true when it came back bit for bit and clean. */
    bool processUnchanged (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& io, const juce::AudioBuffer<float>& input)
    {
        juce::MidiBuffer midi;
        plugin.processBlock (io, midi);

        for (int c = 0; c < io.getNumChannels(); ++c)
        {
            for (int i = 0; i < io.getNumSamples(); ++i)
            {
                const float out = io.getSample (c, i);

                if (! std::isfinite (out) || (out != 0.0f && std::fpclassify (out) == FP_SUBNORMAL))
                    return false;
            }

            if (std::memcmp (io.getReadPointer (c), input.getReadPointer (c), sizeof (float) * (size_t) io.getNumSamples()) != 0)
                return false;
        }

        return midi.isEmpty();
    }

    juce::MemoryBlock stateOf (juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        return state;
    }
}

TEST (Vst3Host, ScanDescribesTheModule)
{
    const auto d = describe();
    ASSERT_NE (d, nullptr);
    EXPECT_EQ (d->name, "Vellumtone Audio Send");
    EXPECT_EQ (d->manufacturerName, "Quietmere");
    EXPECT_EQ (d->version, "0.9.95");
    EXPECT_EQ (d->category, "Fx");
    EXPECT_FALSE (d->isInstrument);
    EXPECT_EQ (d->numInputChannels, 2);
    EXPECT_EQ (d->numOutputChannels, 2);
    EXPECT_EQ (d->pluginFormatName, "VST3");
}

TEST (Vst3Host, OpensColdAndWarm)
{
    for (int round = 0; round < 3; ++round)
    {
        auto plugin = instantiate();
        ASSERT_NE (plugin, nullptr) << "round " << round;
        EXPECT_EQ (plugin->getName(), "Vellumtone Audio Send");
        EXPECT_FALSE (plugin->acceptsMidi());
        EXPECT_FALSE (plugin->producesMidi());
        EXPECT_FALSE (plugin->supportsDoublePrecisionProcessing());
        // One program means no program list and no program parameter, which this host reads as 0.
        EXPECT_EQ (plugin->getNumPrograms(), 0);
        ASSERT_EQ (plugin->getParameters().size(), 1);
        EXPECT_EQ (plugin->getParameters()[0]->getName (100), "Bypass");
    }
}

TEST (Vst3Host, ConstructingWithoutProcessingInitialisesBusA)
{
    const char* busA = "VellumtoneVoiceBus_A";
    vellumtone::removeNamedSegment (busA);

    instantiate().reset();

    vellumtone::VoiceBusMapping segment (busA, vellumtone::VoiceBusMapping::existingOnly);
    ASSERT_TRUE (segment.ok());
    EXPECT_EQ (segment.header().magic, vellumtone::kVoiceBusMagic);
}

struct ProcessCase
{
    double rate;
    int block;
    int channels;
};

class Vst3HostProcessing : public ::testing::TestWithParam<ProcessCase> {};

TEST_P (Vst3HostProcessing, OutputIsTheInputBitForBitWithoutAllocating)
{
    const auto [rate, block, channels] = GetParam();
    auto plugin = instantiate (rate, block);
    ASSERT_NE (plugin, nullptr);

    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    ASSERT_TRUE (plugin->setBusesLayout (layout));

    plugin->setRateAndBufferSizeDetails (rate, block);
    plugin->prepareToPlay (rate, block);

    std::mt19937 rng ((unsigned) (rate + block));
    juce::AudioBuffer<float> input (channels, block), io (channels, block);
    long blocks = 0, altered = 0, allocationsSinceWarmUp = 0;

    // A warm-up block, then every block counted; the last rounds vary the block size as
    // hosts do at loop points and automation.
    for (int round = 0; round < 60; ++round)
    {
        const int n = round < 40 ? block : 1 + (int) (rng() % (unsigned) block);
        input.setSize (channels, n, false, false, true);
        io.setSize (channels, n, false, false, true);
        fillWithSignal (input, rng);

        for (int c = 0; c < channels; ++c)
            io.copyFrom (c, 0, input, c, 0, n);

        vellumtone::test::AllocationCounter counter;
        const bool unchanged = processUnchanged (*plugin, io, input);
        counter.stop();

        if (round > 0)   // the first block is the warm-up
            allocationsSinceWarmUp += counter.count();

        altered += unchanged ? 0 : 1;
        ++blocks;
    }

    EXPECT_EQ (altered, 0) << "of " << blocks << " blocks";

    // JUCE 7.0.5's VST3 wrapper copies its input bus's channel map, a std::vector, on every
    // block (ClientBufferMapperData::setUpInputChannels takes `const auto mapping = map[i]`).
    // That one allocation per block is the framework's; the plug-in's own processBlock and
    // writeBlock allocate nothing (realtime_tests proves that directly). Anything beyond the
    // wrapper's one per block would be ours.
    const long countedBlocks = blocks - 1;
    EXPECT_LE (allocationsSinceWarmUp, countedBlocks) << "heap allocations on the audio thread beyond the wrapper's";
    plugin->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, Vst3HostProcessing, ::testing::Values (
    ProcessCase { 44100.0, 64, 2 }, ProcessCase { 44100.0, 1024, 2 }, ProcessCase { 48000.0, 128, 1 },
    ProcessCase { 48000.0, 512, 2 }, ProcessCase { 96000.0, 256, 2 }, ProcessCase { 96000.0, 1024, 1 }),
    [] (const auto& testParam)
    {
        return std::to_string ((int) testParam.param.rate) + "Hz_" + std::to_string (testParam.param.block) + "_ch" + std::to_string (testParam.param.channels);
    });

TEST (Vst3Host, StateSurvivesGetSetGetAndIgnoresGarbage)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);

    const auto first = stateOf (*plugin);
    plugin->setStateInformation (first.getData(), (int) first.getSize());
    const auto second = stateOf (*plugin);
    EXPECT_TRUE (first == second) << "get, set, get must give the same bytes";

    std::mt19937 rng (99);
    for (int i = 0; i < 50; ++i)
    {
        juce::MemoryBlock junk ((size_t) (rng() % 300));
        for (size_t b = 0; b < junk.getSize(); ++b)
            static_cast<char*> (junk.getData())[b] = (char) rng();

        plugin->setStateInformation (junk.getData(), (int) junk.getSize());

        auto truncated = first;
        truncated.setSize ((size_t) (rng() % first.getSize()));
        plugin->setStateInformation (truncated.getData(), (int) truncated.getSize());
    }

    EXPECT_TRUE (stateOf (*plugin) == first) << "random and truncated blobs changed the state";
}

TEST (Vst3Host, PrepareAndReleaseRepeatedThenProcessingFromAnotherThread)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);

    for (int i = 0; i < 10; ++i)
    {
        const double rate = i % 2 == 0 ? 44100.0 : 96000.0;
        plugin->setRateAndBufferSizeDetails (rate, 256);
        plugin->prepareToPlay (rate, 256);
        plugin->releaseResources();
    }

    plugin->prepareToPlay (48000.0, 256);

    bool allUnchanged = true;
    std::thread audio ([&] {
        std::mt19937 rng (5);
        juce::AudioBuffer<float> input (2, 256), io (2, 256);

        for (int i = 0; i < 200; ++i)
        {
            fillWithSignal (input, rng);
            io.makeCopyOf (input, true);
            allUnchanged = processUnchanged (*plugin, io, input) && allUnchanged;
        }
    });
    audio.join();

    EXPECT_TRUE (allUnchanged);
    plugin->releaseResources();
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    vellumtone::test::isolateFromTheUserOrSkipAll();   // the plug-in maps the real bus names
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
