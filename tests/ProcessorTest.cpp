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
    EXPECT_EQ (processor.getProgramName (0), "Default");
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

namespace
{
    /** Both channels the same 0.5: the copy is then 0.5 times the gain, sample by sample. */
    juce::AudioBuffer<float> steadyHalf (int samples)
    {
        juce::AudioBuffer<float> buffer (2, samples);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, samples);
        return buffer;
    }

    /** The linear gain the processor applies for a trim: unity within 0.001 of it. */
    float appliedGain (float db)
    {
        const float g = db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f;
        return std::abs (g - 1.0f) > 0.001f ? g : 1.0f;
    }

    /** The samples of a ring between two write indices. */
    std::vector<float> ringBetween (const VoiceBusSegment& segment, std::uint32_t from, std::uint32_t to)
    {
        std::vector<float> out;
        for (std::uint32_t i = from; i != to; ++i)
            out.push_back (segment.ring[i & kVoiceBusRingMask]);
        return out;
    }

    /** The largest change from one sample to the next. */
    float largestStep (const std::vector<float>& x)
    {
        float step = 0.0f;
        for (size_t i = 1; i < x.size(); ++i)
            step = std::max (step, std::abs (x[i] - x[i - 1]));
        return step;
    }

    std::vector<float> framedBySilence (std::vector<float> x, bool before, bool after)
    {
        if (before)
            x.insert (x.begin(), 0.0f);
        if (after)
            x.push_back (0.0f);
        return x;
    }
}

// Dragging the trim: a changed gain moves in a straight line across the next block, from the
// gain the previous block ended on to the new one, which its last sample reaches exactly; no
// step anywhere is larger than the line's slope. Before and after, a steady trim sends
// exactly (L + R) / 2 * gain.
struct RampCase { const char* name; float fromDb, toDb; int announced, blockLength; };

class ProcessorTrimRamp : public Processor, public ::testing::WithParamInterface<RampCase> {};

TEST_P (ProcessorTrimRamp, AChangedTrimRampsAcrossTheBlock)
{
    const auto& c = GetParam();
    const int n = c.blockLength;
    processor.prepareToPlay (48000.0, c.announced);
    const float from = appliedGain (c.fromDb), to = appliedGain (c.toDb);

    processor.gainDb = c.fromDb;
    auto dc = steadyHalf (n);
    const auto before = process (dc);
    ASSERT_EQ (before.size(), (size_t) n);
    for (float s : before)
        ASSERT_EQ (s, 0.5f * from);

    processor.gainDb = c.toDb;
    const auto ramp = process (dc);
    ASSERT_EQ (ramp.size(), (size_t) n);

    const float slope = 0.5f * std::abs (to - from) / (float) n;
    float previous = before.back();

    for (int k = 0; k < n; ++k)
    {
        const float t = (float) (k + 1) / (float) n;
        ASSERT_LE (std::abs (ramp[(size_t) k] - previous), slope * 1.001f + 1.0e-7f)
            << "a step of " << ramp[(size_t) k] - previous << " at sample " << k << " where the ramp moves " << slope;
        ASSERT_NEAR (ramp[(size_t) k], 0.5f * (from + (to - from) * t), 1.0e-5f + 1.0e-4f * slope) << "sample " << k;
        previous = ramp[(size_t) k];
    }

    EXPECT_EQ (ramp.back(), 0.5f * to) << "the ramp ends on the new gain";
    float rampPeak = 0.0f;
    for (float s : ramp)
        rampPeak = std::max (rampPeak, std::abs (s));
    EXPECT_EQ (processor.getLastPeak(), rampPeak) << "the meter shows the ramped copy";

    // Steady again, on noise: bit-exact.
    auto reference = noise (2, n, 5);
    auto next = reference;
    const auto after = process (next);
    EXPECT_TRUE (identical (next, reference));
    ASSERT_EQ (after.size(), (size_t) n);

    for (int i = 0; i < n; ++i)
    {
        float mono = (reference.getSample (0, i) + reference.getSample (1, i)) * 0.5f;
        if (to != 1.0f)
            mono *= to;
        ASSERT_EQ (after[(size_t) i], mono) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ProcessorTrimRamp, ::testing::Values (
    RampCase { "up6dB", 0.0f, 6.0f, 256, 256 },
    RampCase { "down18dB", 6.0f, -12.0f, 64, 64 },
    RampCase { "intoSilence", 0.0f, -100.0f, 128, 128 },
    RampCase { "outOfSilence", -120.0f, 12.0f, 128, 128 },
    RampCase { "oneSample", -6.0f, 6.0f, 64, 1 },
    RampCase { "acrossAFiveTimesLongerBlock", -6.0f, 18.0f, 32, 1000 }),   // mixed in pieces
    [] (const auto& testParam) { return std::string (testParam.param.name); });

// Where the copy starts and stops (sending switched, a bus switch), it fades over 5 ms: a
// receiver hears neither a cut mid-waveform nor a jump in from silence. The test signal is a
// 200 Hz sine of amplitude 0.5, so no step of the copy may exceed the sine's own largest step
// plus the fade's (0.5 over the fade's length).
class ProcessorCopyFade : public Processor
{
protected:
    static constexpr int blockSize = 64;
    static constexpr double rate = 48000.0;

    void SetUp() override { processor.prepareToPlay (rate, blockSize); }

    juce::AudioBuffer<float> nextBlock()
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        for (int i = 0; i < blockSize; ++i, ++phase)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 200.0 * (double) phase / rate));
        return buffer;
    }

    /** Processes blocks and returns what reached the given segment meanwhile. */
    std::vector<float> run (int blocks, const VoiceBusSegment& on)
    {
        const auto from = on.header.writeIndex;
        for (int b = 0; b < blocks; ++b)
        {
            auto buffer = nextBlock();
            processor.processBlock (buffer, midi);
        }
        return ringBetween (on, from, on.header.writeIndex);
    }

    const int fadeLength = 240;   // 5 ms at 48 kHz
    const float allowedStep = 0.5f * (float) (2.0 * juce::MathConstants<double>::pi * 200.0 / rate)
                            + 0.5f / (float) fadeLength + 1.0e-6f;
    long phase = 0;
};

TEST_F (ProcessorCopyFade, LastsFiveMillisecondsAtTheCurrentRate)
{
    EXPECT_EQ (fadeLength, 240);
    EXPECT_EQ (VoiceSendProcessor::copyFadeLength (8000.0), 40);
    EXPECT_EQ (VoiceSendProcessor::copyFadeLength (384000.0), 1920);

    for (const double nonsense : { 0.0, -48000.0, 1.0e12, std::numeric_limits<double>::quiet_NaN() })
        EXPECT_EQ (VoiceSendProcessor::copyFadeLength (nonsense), VoiceSendProcessor::copyFadeLength (44100.0)) << nonsense;
}

TEST_F (ProcessorCopyFade, StoppingAndStartingSendingFadeTheCopyOutAndIn)
{
    auto& bus = segment();
    const auto sending = run (4, bus);
    ASSERT_EQ (sending.size(), 4u * blockSize);

    processor.sendEnabled = false;
    const auto stopping = run (8, bus);
    auto heard = sending;
    heard.insert (heard.end(), stopping.begin(), stopping.end());

    ASSERT_GE (stopping.size(), (size_t) fadeLength) << "the copy was cut instead of faded out";
    EXPECT_EQ (heard.back(), 0.0f) << "the copy stops mid-waveform";
    EXPECT_LE (largestStep (framedBySilence (heard, false, true)), allowedStep);
    EXPECT_LT (stopping.size(), 8u * blockSize) << "blocks were still sent once the copy had faded out";
    EXPECT_TRUE (run (2, bus).empty());

    processor.sendEnabled = true;
    const auto starting = run (8, bus);
    ASSERT_EQ (starting.size(), 8u * blockSize);
    EXPECT_LE (std::abs (starting.front()), 0.5f / (float) fadeLength + 1.0e-6f) << "the copy jumps in";
    EXPECT_LE (largestStep (framedBySilence (starting, true, false)), allowedStep);

    // Once faded in, the copy is the plain mix again, bit for bit.
    auto buffer = nextBlock();
    const auto steady = process (buffer);
    ASSERT_EQ (steady.size(), (size_t) blockSize);
    for (int i = 0; i < blockSize; ++i)
        ASSERT_EQ (steady[(size_t) i], (buffer.getSample (0, i) + buffer.getSample (1, i)) * 0.5f) << i;
}

TEST_F (ProcessorCopyFade, ABusSwitchFadesOutOnTheOldBusBeforeFadingInOnTheNew)
{
    VoiceBusMapping busA (names.name (0), VoiceBusMapping::existingOnly);
    ASSERT_TRUE (busA.ok());
    const auto before = run (4, busA.segment());

    processor.selectBus (1);
    VoiceBusMapping busB (names.name (1), VoiceBusMapping::existingOnly);
    ASSERT_TRUE (busB.ok());

    std::vector<float> tailOnA, onB;
    bool bStarted = false;

    for (int b = 0; b < 12; ++b)
    {
        const auto a0 = busA.header().writeIndex, b0 = busB.header().writeIndex;
        auto buffer = nextBlock();
        processor.processBlock (buffer, midi);
        const auto gotA = ringBetween (busA.segment(), a0, busA.header().writeIndex);
        const auto gotB = ringBetween (busB.segment(), b0, busB.header().writeIndex);

        EXPECT_FALSE (! gotB.empty() && ! gotA.empty()) << "block " << b << " reached both buses";
        EXPECT_FALSE (bStarted && ! gotA.empty()) << "block " << b << " reached the old bus after the new one had begun";
        bStarted = bStarted || ! gotB.empty();
        tailOnA.insert (tailOnA.end(), gotA.begin(), gotA.end());
        onB.insert (onB.end(), gotB.begin(), gotB.end());
    }

    auto heardOnA = before;
    heardOnA.insert (heardOnA.end(), tailOnA.begin(), tailOnA.end());
    ASSERT_GE (tailOnA.size(), (size_t) fadeLength) << "the old bus got no fade-out";
    EXPECT_EQ (heardOnA.back(), 0.0f) << "the copy on the old bus stops mid-waveform";
    EXPECT_LE (largestStep (framedBySilence (heardOnA, false, true)), allowedStep);

    ASSERT_GE (onB.size(), (size_t) fadeLength) << "nothing reached the new bus";
    EXPECT_LE (std::abs (onB.front()), 0.5f / (float) fadeLength + 1.0e-6f) << "the copy jumps in on the new bus";
    EXPECT_LE (largestStep (framedBySilence (onB, true, false)), allowedStep);
    EXPECT_EQ (busB.header().writeIndex, busB.header().blockCounter * blockSize) << "blocks reach a bus whole";
    EXPECT_EQ (busA.header().writeIndex, busA.header().blockCounter * blockSize);
}

TEST_F (ProcessorCopyFade, ABusSwitchWhileSendingIsOffNeedsNoFade)
{
    VoiceBusMapping busA (names.name (0), VoiceBusMapping::existingOnly);
    processor.sendEnabled = false;
    run (8, busA.segment());   // faded out, then silent
    const auto before = busA.header().writeIndex;

    processor.selectBus (2);
    EXPECT_TRUE (run (4, busA.segment()).empty());
    EXPECT_EQ (busA.header().writeIndex, before);
    EXPECT_TRUE (run (4, segment()).empty());
}
