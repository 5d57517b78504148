#include "BitExact.h"
#include "TestBuses.h"
#if ! defined (_WIN32)
 #include "PrivateShm.h"
 #include "SquattedNames.h"
 #include <chrono>
 #include <fcntl.h>
 #include <sys/mman.h>
#endif
#include "plugin/VoiceSendProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    juce::AudioBuffer<float> noise (int channels, int samples, unsigned seed)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
        juce::AudioBuffer<float> buffer (channels, samples);

        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, dist (rng));

        return buffer;
    }
}

class Processor : public ::testing::Test
{
protected:
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    juce::MidiBuffer midi;

    VoiceBusSegment& segment() { return *processor.getVoiceBus().getSegment(); }

    /** Processes buffer and returns what was sent, or an empty vector if nothing was. */
    std::vector<float> process (juce::AudioBuffer<float>& buffer)
    {
        const auto before = segment().header.writeIndex;
        processor.processBlock (buffer, midi);
        const auto sent = segment().header.writeIndex - before;

        std::vector<float> out (sent);
        for (std::uint32_t i = 0; i < sent; ++i)
            out[i] = segment().ring[(before + i) & kVoiceBusRingMask];

        return out;
    }
};

TEST_F (Processor, ConstructionMapsBusAAtOnce)
{
    ASSERT_TRUE (processor.getVoiceBus().isOpen());
    EXPECT_EQ (processor.getBusIndex(), 0);

    VoiceBusMapping peer (names.name (0), VoiceBusMapping::existingOnly);
    ASSERT_TRUE (peer.ok());
    EXPECT_EQ (peer.header().magic, kVoiceBusMagic);
}

TEST_F (Processor, ConstructAndDestroyWithoutProcessingLeavesAnInitialisedBusA)
{
    ScopedBusNames scanNames;
    VoiceBusMapping peer (
        scanNames.name (0));   // a receiver holding the bus (on Windows the segment lives only while held)
    { VoiceSendProcessor scanned { scanNames.prefix }; }

    ASSERT_TRUE (peer.ok());
    EXPECT_EQ (peer.header().magic, kVoiceBusMagic);
    EXPECT_EQ (peer.header().senderId, 0u);
}

TEST_F (Processor, IdentityBasics)
{
    EXPECT_EQ (processor.getName(), "Vellumtone Audio Send");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    EXPECT_TRUE (processor.getParameters().isEmpty());
}

struct MixCase
{
    int channels;
    float gainDb;
};

class ProcessorMix : public Processor, public ::testing::WithParamInterface<MixCase> {};

TEST_P (ProcessorMix, SendsTheChannelMeanTimesTheTrimAndPassesAudioThrough)
{
    const auto [channels, gainDb] = GetParam();
    processor.prepareToPlay (48000.0, 256);
    processor.gainDb = gainDb;

    auto buffer = noise (channels, 256, 7u + (unsigned) channels);
    const auto original = buffer;
    const auto sent = process (buffer);

    EXPECT_TRUE (identical (buffer, original)) << "the host's audio must leave untouched";
    ASSERT_EQ (sent.size(), 256u);

    const float g = gainDb > -100.0f ? std::pow (10.0f, gainDb * 0.05f) : 0.0f;
    float expectedPeak = 0.0f;

    for (int i = 0; i < 256; ++i)
    {
        float mono = original.getSample (0, i);

        for (int c = 1; c < channels; ++c)
            mono += original.getSample (c, i);

        if (channels > 1)
            mono *= 1.0f / (float) channels;

        if (std::abs (g - 1.0f) > 0.001f)
            mono *= g;

        ASSERT_EQ (sent[(size_t) i], mono) << "sample " << i;
        expectedPeak = std::max (expectedPeak, std::abs (mono));
    }

    EXPECT_EQ (processor.getLastPeak(), expectedPeak);
    EXPECT_EQ (segment().header.sampleRate, 48000.0);
    EXPECT_EQ (segment().header.senderId, processor.getVoiceBus().getSenderId());
}

INSTANTIATE_TEST_SUITE_P (Cases, ProcessorMix, ::testing::Values (
    MixCase { 1, 0.0f }, MixCase { 2, 0.0f },
    MixCase { 1, 6.0f }, MixCase { 2, -12.0f },
    MixCase { 2, 40.0f },        // beyond the knob's range: applied as it is
    MixCase { 2, 0.008f },       // within 0.001 of unity: left unscaled
    MixCase { 1, -99.5f },
    MixCase { 3, 0.0f }, MixCase { 3, 6.0f }),   // more channels than a layout allows still mix to the mean
    [] (const auto& testParam)
    {
        auto db = juce::String (testParam.param.gainDb, 3).replaceCharacter ('-', 'm').replaceCharacter ('.', 'p');
        return "ch" + std::to_string (testParam.param.channels) + "_" + db.toStdString() + "dB";
    });

TEST_F (Processor, TrimAtOrBelowMinus100SendsSilence)
{
    processor.prepareToPlay (44100.0, 128);

    for (float db : { -100.0f, -120.0f, -std::numeric_limits<float>::infinity() })
    {
        processor.gainDb = db;
        auto buffer = noise (2, 128, 3);
        const auto original = buffer;
        const auto sent = process (buffer);

        ASSERT_EQ (sent.size(), 128u);
        for (float s : sent)
            ASSERT_EQ (s, 0.0f) << db;

        EXPECT_EQ (processor.getLastPeak(), 0.0f);
        EXPECT_TRUE (identical (buffer, original));
    }
}

TEST_F (Processor, SendingOffStillMetersButWritesNothing)
{
    processor.prepareToPlay (48000.0, 64);
    processor.sendEnabled = false;

    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    buffer.setSample (0, 10, 0.8f);
    buffer.setSample (1, 10, 0.4f);
    const auto original = buffer;

    const auto before = std::vector<unsigned char> ((unsigned char*) &segment(), (unsigned char*) &segment() + kVoiceBusSegmentSize);
    processor.processBlock (buffer, midi);
    const auto after = std::vector<unsigned char> ((unsigned char*) &segment(), (unsigned char*) &segment() + kVoiceBusSegmentSize);

    EXPECT_EQ (before, after);
    EXPECT_FLOAT_EQ (processor.getLastPeak(), 0.6f);
    EXPECT_TRUE (identical (buffer, original));
}

TEST_F (Processor, BlocksBeforePrepareAreIgnored)
{
    auto buffer = noise (2, 32, 1);
    EXPECT_TRUE (process (buffer).empty());
    EXPECT_EQ (processor.getLastPeak(), 0.0f);
    EXPECT_EQ (segment().header.blockCounter, 0u);
}

TEST_F (Processor, BlocksLongerThanAnnouncedReachTheRingWholeAndBitExact)
{
    // announced, then a block of that many times the announcement (the scratch holds two)
    const std::pair<int, int> cases[] = { { 256, 4 }, { 32, 16 }, { 512, 3 }, { 1000, 5 } };

    for (auto [announced, times] : cases)
    {
        processor.prepareToPlay (48000.0, announced);
        processor.gainDb = 6.0f;

        auto reference = noise (2, announced * times, (unsigned) announced);
        auto longBlock = reference;
        const auto sent = process (longBlock);

        EXPECT_TRUE (identical (longBlock, reference)) << announced;
        ASSERT_EQ (sent.size(), (size_t) (announced * times)) << announced;

        const float g = std::pow (10.0f, 6.0f * 0.05f);
        float peak = 0.0f;

        for (int i = 0; i < announced * times; ++i)
        {
            const float mono = (reference.getSample (0, i) + reference.getSample (1, i)) * 0.5f * g;
            ASSERT_EQ (sent[(size_t) i], mono) << announced << ", sample " << i;
            peak = std::max (peak, std::abs (mono));
        }

        EXPECT_EQ (processor.getLastPeak(), peak) << announced;
    }
}

TEST_F (Processor, AHugeAnnouncedBlockIsClampedBeforeItIsDoubled)
{
    for (const int announced : { std::numeric_limits<int>::max(), (1 << 30) + 1, 1 << 20 })
    {
        processor.prepareToPlay (48000.0, announced);
        auto buffer = noise (2, 4096, 2);
        EXPECT_EQ (process (buffer).size(), 4096u) << announced;
    }
}

// What no float holds never reaches the ring or the meter: a trim whose gain overflows, or
// samples a host hands over that are not finite. The host's own audio stays as it came.
struct NonFiniteCase { const char* name; float gainDb; float inputSample; };

class ProcessorNonFinite : public Processor, public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P (ProcessorNonFinite, SendsFiniteSamplesOnly)
{
    const auto& c = GetParam();
    processor.prepareToPlay (48000.0, 64);
    processor.gainDb = c.gainDb;

    for (const int channels : { 1, 2, 3 })
    {
        auto buffer = noise (channels, 64, 9);
        buffer.setSample (0, 5, c.inputSample);
        buffer.setSample (0, 37, c.inputSample);
        const auto original = buffer;
        const auto sent = process (buffer);

        EXPECT_TRUE (identical (buffer, original)) << channels;
        ASSERT_EQ (sent.size(), 64u);

        for (size_t i = 0; i < sent.size(); ++i)
            ASSERT_TRUE (std::isfinite (sent[i])) << channels << " channels, sample " << i << " is " << sent[i];

        EXPECT_TRUE (std::isfinite (processor.getLastPeak())) << channels;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ProcessorNonFinite, ::testing::Values (
    NonFiniteCase { "trim800dB", 800.0f, 0.5f },
    NonFiniteCase { "trimInfinite", std::numeric_limits<float>::infinity(), 0.5f },
    NonFiniteCase { "trimNaN", std::numeric_limits<float>::quiet_NaN(), 0.5f },
    NonFiniteCase { "trim770dBOverflowingLoudSamples", 770.0f, 4.0f },
    NonFiniteCase { "inputNaN", 0.0f, std::numeric_limits<float>::quiet_NaN() },
    NonFiniteCase { "inputInfinite", 0.0f, -std::numeric_limits<float>::infinity() },
    NonFiniteCase { "inputNaNWithTrim", 6.0f, std::numeric_limits<float>::quiet_NaN() }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

TEST_F (Processor, ATrimWhoseGainOverflowsSendsSilence)
{
    processor.prepareToPlay (48000.0, 64);
    processor.gainDb = 800.0f;
    auto buffer = noise (2, 64, 4);
    const auto sent = process (buffer);
    ASSERT_EQ (sent.size(), 64u);

    for (float sample : sent)
        ASSERT_EQ (sample, 0.0f);

    EXPECT_EQ (processor.getLastPeak(), 0.0f);
}

TEST_F (Processor, EmptyBuffersAreIgnored)
{
    processor.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> noSamples (2, 0), noChannels (0, 64);
    EXPECT_TRUE (process (noSamples).empty());
    EXPECT_TRUE (process (noChannels).empty());
}

TEST_F (Processor, PassThroughIsBitExactForAwkwardValues)
{
    processor.prepareToPlay (48000.0, 16);
    processor.gainDb = 12.0f;

    const float awkward[] = { std::numeric_limits<float>::denorm_min(), -0.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 1.0e30f, -1.0e-40f, 3.0f, -7.5f };
    juce::AudioBuffer<float> buffer (2, 16);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 16; ++i)
            buffer.setSample (c, i, awkward[(size_t) (i + c) % 8]);

    const auto original = buffer;
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (identical (buffer, original));
}

TEST_F (Processor, NewRateReachesTheHeaderWithTheNextBlock)
{
    processor.prepareToPlay (44100.0, 64);
    auto buffer = noise (2, 64, 2);
    process (buffer);
    EXPECT_EQ (segment().header.sampleRate, 44100.0);

    processor.prepareToPlay (96000.0, 64);
    EXPECT_EQ (segment().header.sampleRate, 44100.0) << "prepare does not touch the bus";
    process (buffer);
    EXPECT_EQ (segment().header.sampleRate, 96000.0);
}

TEST_F (Processor, ReleaseResourcesKeepsTheBusAndScratch)
{
    processor.prepareToPlay (48000.0, 64);
    processor.releaseResources();
    auto buffer = noise (1, 64, 4);
    EXPECT_EQ (process (buffer).size(), 64u);
}

TEST (ProcessorLayouts, OnlyMonoMonoAndStereoStereo)
{
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    using Set = juce::AudioChannelSet;

    const struct { Set in, out; bool supported; } cases[] = {
        { Set::mono(),   Set::mono(),   true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(),   Set::stereo(), false },
        { Set::stereo(), Set::mono(),   false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::createLCR(), Set::createLCR(), false },
        { Set::disabled(), Set::disabled(), false },
        { Set::stereo(), Set::disabled(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }

    EXPECT_EQ (processor.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
}

class ProcessorBusSelection : public Processor {};

TEST_F (ProcessorBusSelection, SelectingTheMappedBusAgainDoesNotReopenIt)
{
    // Magic 0 with data behind it: a reopen would re-initialise the segment and show.
    segment().header.magic = 0;
    segment().header.writeIndex = 42;

    processor.selectBus (0);
    EXPECT_EQ (segment().header.writeIndex, 42u);
    EXPECT_EQ (segment().header.magic, 0u);
}

TEST_F (ProcessorBusSelection, SelectBusClampsAndRemaps)
{
    const std::pair<int, int> cases[] = { { 3, 3 }, { 12, 7 }, { -3, 0 }, { 7, 7 } };

    for (auto [requested, expected] : cases)
    {
        processor.selectBus (requested);
        EXPECT_EQ (processor.getBusIndex(), expected);
        ASSERT_TRUE (processor.getVoiceBus().isOpen());

        VoiceBusMapping peer (names.name (expected), VoiceBusMapping::existingOnly);
        EXPECT_EQ (processor.getVoiceBus().getSegment()->header.magic, kVoiceBusMagic);
        ASSERT_TRUE (peer.ok());
    }
}

#if ! defined (_WIN32)   // names outliving their holders are POSIX's
TEST_F (ProcessorBusSelection, ReselectingABusWhoseSegmentWasRemovedOpensItAfresh)
{
    const float x[4] = { 0.1f, 0.2f, 0.3f, 0.4f };
    processor.getVoiceBus().writeBlock (x, 4, 48000.0);

    // `voicebus remove A`: the name is gone, our mapping stays.
    ASSERT_TRUE (removeNamedSegment (names.name (0).c_str()));
    processor.selectBus (0);
    ASSERT_TRUE (segmentExists (names.name (0))) << "re-picking the bus made no fresh segment";

    VoiceBusMapping receiver (names.name (0), VoiceBusMapping::existingOnly);
    ASSERT_TRUE (receiver.ok());
    EXPECT_EQ (receiver.header().magic, kVoiceBusMagic);
    processor.getVoiceBus().writeBlock (x, 4, 48000.0);
    EXPECT_EQ (receiver.header().writeIndex, 4u) << "blocks still go to the removed segment";

    // Replaced by somebody else's new segment: the same.
    removeNamedSegment (names.name (0).c_str());
    VoiceBusMapping replacement (names.name (0));
    initialiseSegment (replacement.segment());
    processor.selectBus (0);
    processor.getVoiceBus().writeBlock (x, 4, 48000.0);
    EXPECT_EQ (replacement.header().writeIndex, 4u);
}

TEST_F (ProcessorBusSelection, SelectingAClosedBusAgainRetriesTheMapping)
{
    // A too-short squatter under D's name makes the first try fail.
    {
        NamedSegment raw;
        ASSERT_NE (openNamedSegment (names.name (3).c_str(), 64, raw), SegmentOpenResult::failed);
    }

    processor.selectBus (3);
    EXPECT_EQ (processor.getBusIndex(), 3);
    EXPECT_FALSE (processor.getVoiceBus().isOpen());

    removeNamedSegment (names.name (3).c_str());
    processor.selectBus (3);
    EXPECT_TRUE (processor.getVoiceBus().isOpen());
}

// A bus whose open failed, or whose segment went under the plug-in, comes back by itself once
// the cause is gone, without the user picking it again: the retry runs on the message thread,
// which the test pumps as a host's message loop does, for at most three retry periods. Each
// case runs in a child with a /dev/shm of its own.
struct LostBusCase
{
    const char* name;
    const char* tmpfs;
    bool needsRoot;
    bool openAtFirst;          // the cause comes after the plug-in mapped its bus
    std::string (*cause)();
    void (*cure)();
};

namespace
{
    constexpr const char* lostBus = "VtRetry_A";

    std::string segmentFile (off_t length, uid_t owner)
    {
        const int fd = ::shm_open ("/VtRetry_A", O_RDWR | O_CREAT | O_EXCL, 0600);
        const bool made = fd >= 0 && ::ftruncate (fd, length) == 0 && (owner == ::geteuid() || ::fchown (fd, owner, (gid_t) -1) == 0);
        if (fd >= 0)
            ::close (fd);
        return made ? "" : "could not make the squatting segment";
    }

    void removeIt() { removeNamedSegment (lostBus); }
}

class ProcessorLostBus : public ::testing::TestWithParam<LostBusCase> {};

TEST_P (ProcessorLostBus, ComesBackByItselfOnceTheCauseIsGone)
{
    const auto& c = GetParam();

    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a segment owned by someone else";

    VT_EXPECT_CHILD_OK (runInPrivateShm (c.tmpfs, [&c] () -> std::string {
        const juce::ScopedJuceInitialiser_GUI messageLoop;
        auto* const messages = juce::MessageManager::getInstance();

        if (! c.openAtFirst)
            if (auto failure = c.cause(); ! failure.empty())
                return failure;

        VoiceSendProcessor processor { "VtRetry_" };

        if (c.openAtFirst)
        {
            if (! processor.getVoiceBus().isOpen())
                return "the bus did not open at first";
            if (auto failure = c.cause(); ! failure.empty())
                return failure;
        }
        else if (processor.getVoiceBus().isOpen())
        {
            return "the bus opened in spite of the cause";
        }

        c.cure();

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (3 * VoiceSendProcessor::busRetryMs);
        while (! (processor.getVoiceBus().isOpen() && segmentExists (lostBus)) && std::chrono::steady_clock::now() < deadline)
            messages->runDispatchLoopUntil (50);

        VoiceBusMapping receiver (lostBus, VoiceBusMapping::existingOnly);
        if (! processor.getVoiceBus().isOpen() || ! receiver.ok())
            return "still closed after three retry periods";

        const float x[4] = { 0.1f, 0.2f, 0.3f, 0.4f };
        const auto before = receiver.header().writeIndex;
        processor.getVoiceBus().writeBlock (x, 4, 48000.0);
        return receiver.header().magic == kVoiceBusMagic && receiver.header().writeIndex == before + 4
                   ? "" : "blocks do not reach the bus a receiver sees";
    }, 60.0));
}

INSTANTIATE_TEST_SUITE_P (Causes, ProcessorLostBus, ::testing::Values (
    // Room for one segment, taken by other files until they are removed.
    LostBusCase { "FullDevShmFreed", "size=200k", false, false,
                  [] () -> std::string {
                      const int fd = ::open ("/dev/shm/filler", O_WRONLY | O_CREAT | O_EXCL, 0600);
                      const bool filled = fd >= 0 && ::posix_fallocate (fd, 0, 100 * 1024) == 0;
                      if (fd >= 0)
                          ::close (fd);
                      return filled ? "" : "could not fill /dev/shm";
                  },
                  [] { ::unlink ("/dev/shm/filler"); } },
    LostBusCase { "FifoRemoved", "size=1m,mode=1777", false, false,
                  [] { return squat (lostBus, Squatter::fifo); }, [] { unsquat (lostBus); } },
    LostBusCase { "AnotherUsersSegmentRemoved", "size=1m,mode=1777", true, false,
                  [] { return segmentFile ((off_t) kVoiceBusSegmentSize, 65534); }, removeIt },
    LostBusCase { "ShortSegmentRemoved", "size=1m,mode=1777", false, false,
                  [] { return segmentFile (4096, ::geteuid()); }, removeIt },
    // `voicebus remove A` under a plug-in that sends: it makes the bus anew.
    LostBusCase { "SegmentRemovedUnderThePlugin", "size=1m,mode=1777", false, true,
                  [] { removeIt(); return std::string(); }, [] {} }),
    [] (const ::testing::TestParamInfo<LostBusCase>& p) { return std::string (p.param.name); });
#endif
