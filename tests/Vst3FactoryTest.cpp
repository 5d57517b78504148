// The built module, loaded the raw way a VST3 host loads it: dlopen, ModuleEntry,
// GetPluginFactory, and nothing but the SDK's interface headers. What the factory, its classes
// and the objects it makes report is what every host sees.

#define INIT_CLASS_IID   // this file defines the interface ids it uses
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include "voicebus/VoiceBusFormat.h"
#include "voicebus/VoiceBusMapping.h"

#include <gtest/gtest.h>

#include "RawVst3Host.h"

#include <array>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace vellumtone::test;

// Declared from its published id, as the module does. Outside any anonymous namespace: the
// implementation lives in the module, and a class the compiler believes has no subclass
// would have its calls devirtualised to the pure function.
namespace vt_sdk
{
    class IPluginCompatibility : public FUnknown
    {
    public:
        virtual tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) = 0;
        static const FUID iid;
    };

    DECLARE_CLASS_IID (IPluginCompatibility, 0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6)
}

using vt_sdk::IPluginCompatibility;

namespace
{
    /** A host-side stream that collects what is written into it. */
    class MemoryStream final : public IBStream
    {
    public:
        tresult PLUGIN_API queryInterface (const TUID, void** object) override { *object = nullptr; return kNoInterface; }
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API read (void*, int32, int32* bytesRead) override { if (bytesRead) *bytesRead = 0; return kResultFalse; }

        tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* bytesWritten) override
        {
            data.append (static_cast<const char*> (buffer), (size_t) numBytes);
            if (bytesWritten != nullptr)
                *bytesWritten = numBytes;
            return kResultOk;
        }

        tresult PLUGIN_API seek (int64, int32, int64*) override { return kNotImplemented; }
        tresult PLUGIN_API tell (int64* pos) override { *pos = (int64) data.size(); return kResultOk; }

        std::string data;
    };

    std::string fromUtf16 (const char16* text)
    {
        std::string result;
        for (; *text != 0; ++text)
            result += (char) *text;
        return result;
    }

    std::array<unsigned char, 16> bytesOf (const TUID id)
    {
        std::array<unsigned char, 16> b {};
        std::memcpy (b.data(), id, 16);
        return b;
    }

    /** The class id's bytes as this platform's SDK lays out four words. */
    std::array<unsigned char, 16> expectedId (std::uint32_t word2)
    {
        const std::uint32_t word1 = 0xABCDEF01;
       #if defined (_WIN32)
        std::array<unsigned char, 16> b { (unsigned char) word1, (unsigned char) (word1 >> 8), (unsigned char) (word1 >> 16), (unsigned char) (word1 >> 24),
                                          (unsigned char) (word2 >> 16), (unsigned char) (word2 >> 24), (unsigned char) word2, (unsigned char) (word2 >> 8) };
       #else
        std::array<unsigned char, 16> b { (unsigned char) (word1 >> 24), (unsigned char) (word1 >> 16), (unsigned char) (word1 >> 8), (unsigned char) word1,
                                          (unsigned char) (word2 >> 24), (unsigned char) (word2 >> 16), (unsigned char) (word2 >> 8), (unsigned char) word2 };
       #endif
        std::memcpy (b.data() + 8, "QtreVtfx", 8);
        return b;
    }

}

/** The module, loaded once for all tests as a host keeps it loaded. */
class Vst3Module : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        module = std::make_unique<LoadedModule>();
        ASSERT_TRUE (module->ok()) << moduleBinary();
    }

    static void TearDownTestSuite() { module.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE (module != nullptr && module->ok());
        factory = module->getFactory();
        ASSERT_NE (factory, nullptr);
        ASSERT_EQ (factory->queryInterface (IPluginFactory2::iid, reinterpret_cast<void**> (&factory2)), kResultOk);
    }

    void TearDown() override
    {
        if (factory2 != nullptr) factory2->release();
        if (factory != nullptr)  factory->release();
    }

    PClassInfo2 classInfo (int32 index)
    {
        PClassInfo2 info {};
        EXPECT_EQ (factory2->getClassInfo2 (index, &info), kResultOk);
        return info;
    }

    template <typename Interface>
    Interface* create (int32 classIndex)
    {
        const auto info = classInfo (classIndex);
        Interface* object = nullptr;
        EXPECT_EQ (factory->createInstance (info.cid, Interface::iid, reinterpret_cast<void**> (&object)), kResultOk);
        return object;
    }

    static void* handle() { return module->handle; }

    static inline std::unique_ptr<LoadedModule> module;
    IPluginFactory* factory = nullptr;
    IPluginFactory2* factory2 = nullptr;
};

TEST_F (Vst3Module, ExportsOnlyTheEntryPoints)
{
    EXPECT_EQ (symbol (handle(), "juceVst3GetPluginFactory"), nullptr);
    EXPECT_EQ (symbol (handle(), "createPluginFilter"), nullptr);

   #if defined (_WIN32)
    // By ordinal: 1 ExitDll, 2 GetPluginFactory, 3 InitDll, and nothing else.
    EXPECT_EQ (symbol (handle(), MAKEINTRESOURCEA (1)), symbol (handle(), "ExitDll"));
    EXPECT_EQ (symbol (handle(), MAKEINTRESOURCEA (2)), symbol (handle(), "GetPluginFactory"));
    EXPECT_EQ (symbol (handle(), MAKEINTRESOURCEA (3)), symbol (handle(), "InitDll"));
    EXPECT_EQ (symbol (handle(), MAKEINTRESOURCEA (4)), nullptr);
   #endif
}

TEST_F (Vst3Module, FactoryInfo)
{
    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Quietmere");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16);
}

TEST_F (Vst3Module, ThreeClassesInOrder)
{
    ASSERT_EQ (factory->countClasses(), 3);

    const struct { const char* category; const char* subCategories; std::uint32_t idWord; } expected[] = {
        { "Audio Module Class", "Fx", 0x9182FAEB },
        { "Component Controller Class", "Fx", 0x1234ABCD },
        { "Plugin Compatibility Class", "", 0xC0DEF00D },
    };

    for (int32 i = 0; i < 3; ++i)
    {
        const auto info = classInfo (i);
        EXPECT_STREQ (info.category, expected[i].category) << i;
        EXPECT_STREQ (info.subCategories, expected[i].subCategories) << i;
        EXPECT_STREQ (info.name, "Vellumtone Audio Send") << i;
        EXPECT_STREQ (info.vendor, "Quietmere") << i;
        EXPECT_STREQ (info.version, "0.9.95") << i;
        EXPECT_STREQ (info.sdkVersion, "VST 3.7.11") << i;
        EXPECT_EQ (info.classFlags, 0u) << i;
        EXPECT_EQ (info.cardinality, 0x7FFFFFFF) << i;
        EXPECT_EQ (bytesOf (info.cid), expectedId (expected[i].idWord)) << i;

        PClassInfo plain {};
        ASSERT_EQ (factory->getClassInfo (i, &plain), kResultOk);
        EXPECT_EQ (bytesOf (plain.cid), bytesOf (info.cid));
        EXPECT_STREQ (plain.category, expected[i].category);
    }

    IPluginFactory3* factory3 = nullptr;
    ASSERT_EQ (factory->queryInterface (IPluginFactory3::iid, reinterpret_cast<void**> (&factory3)), kResultOk);

    for (int32 i = 0; i < 3; ++i)
    {
        PClassInfoW wide {};
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &wide), kResultOk);
        EXPECT_EQ (fromUtf16 (wide.name), "Vellumtone Audio Send") << i;
        EXPECT_EQ (fromUtf16 (wide.vendor), "Quietmere") << i;
        EXPECT_EQ (fromUtf16 (wide.sdkVersion), "VST 3.7.11") << i;
    }

    factory3->release();
    PClassInfo2 none {};
    EXPECT_NE (factory2->getClassInfo2 (3, &none), kResultOk);
}

TEST_F (Vst3Module, EveryCallGetsANewFactoryWithOneReference)
{
    IPluginFactory* second = module->getFactory();
    ASSERT_NE (second, nullptr);
    EXPECT_NE (second, factory);
    EXPECT_EQ (second->addRef(), 2u);
    EXPECT_EQ (second->release(), 1u);
    EXPECT_EQ (second->release(), 0u);
}

TEST_F (Vst3Module, CompatibilityQueryAnswersAnEmptyArrayAndMapsBusA)
{
    // A receiver holds bus A, new and blank (on Windows a segment lives only while held).
    const char* busA = "VellumtoneVoiceBus_A";
    vellumtone::removeNamedSegment (busA);
    vellumtone::VoiceBusMapping receiver (busA);
    ASSERT_TRUE (receiver.ok());
    ASSERT_EQ (receiver.header().magic, 0u);

    auto* compatibility = create<IPluginCompatibility> (2);
    ASSERT_NE (compatibility, nullptr);
    MemoryStream stream;
    EXPECT_EQ (compatibility->getCompatibilityJSON (&stream), kResultOk);
    EXPECT_EQ (stream.data, "[]");
    EXPECT_EQ (compatibility->getCompatibilityJSON (nullptr), kInvalidArgument);
    compatibility->release();

    // The query built and dropped a processor, which initialised bus A on the way.
    EXPECT_EQ (receiver.header().magic, vellumtone::kVoiceBusMagic);
}

TEST_F (Vst3Module, ComponentHasNoEventBusesAnd32BitOnly)
{
    auto* component = create<Vst::IComponent> (0);
    ASSERT_NE (component, nullptr);
    ASSERT_EQ (component->initialize (nullptr), kResultOk);

    EXPECT_EQ (component->getBusCount (Vst::kEvent, Vst::kInput), 0);
    EXPECT_EQ (component->getBusCount (Vst::kEvent, Vst::kOutput), 0);
    EXPECT_EQ (component->getBusCount (Vst::kAudio, Vst::kInput), 1);
    EXPECT_EQ (component->getBusCount (Vst::kAudio, Vst::kOutput), 1);

    Vst::IAudioProcessor* processor = nullptr;
    ASSERT_EQ (component->queryInterface (Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&processor)), kResultOk);
    EXPECT_EQ (processor->canProcessSampleSize (Vst::kSample32), kResultTrue);
    EXPECT_EQ (processor->canProcessSampleSize (Vst::kSample64), kResultFalse);

    using namespace Vst::SpeakerArr;
    const struct { Vst::SpeakerArrangement in, out; bool accepted; } layouts[] = {
        { kMono, kMono, true }, { kStereo, kStereo, true }, { kMono, kStereo, false },
        { kStereo, kMono, false }, { k51, k51, false },
    };

    for (auto layout : layouts)
    {
        Vst::SpeakerArrangement in = layout.in, out = layout.out;
        EXPECT_EQ (processor->setBusArrangements (&in, 1, &out, 1) == kResultTrue, layout.accepted)
            << std::hex << layout.in << " -> " << layout.out;
    }

    processor->release();
    EXPECT_EQ (component->terminate(), kResultOk);
    component->release();
}

TEST_F (Vst3Module, ControllerHasOnlyTheWrappersBypass)
{
    ComponentAndController instance (*factory);
    ASSERT_TRUE (instance.ready);

    ASSERT_EQ (instance.controller->getParameterCount(), 1);
    Vst::ParameterInfo info {};
    ASSERT_EQ (instance.controller->getParameterInfo (0, info), kResultOk);
    EXPECT_EQ (info.id, 0x62797073u) << "'byps'";
    EXPECT_EQ (fromUtf16 (info.title), "Bypass");
    EXPECT_NE (info.flags & Vst::ParameterInfo::kIsBypass, 0);
}

// Hosts and validators list the programs through the controller's unit info and show each by
// its name: a program without one is a blank entry in the host's preset menu.
TEST_F (Vst3Module, EveryProgramHasAName)
{
    ComponentAndController instance (*factory);
    ASSERT_TRUE (instance.ready);

    Vst::IUnitInfo* units = nullptr;
    ASSERT_EQ (instance.controller->queryInterface (Vst::IUnitInfo::iid, reinterpret_cast<void**> (&units)), kResultOk);

    std::vector<std::string> names;
    ASSERT_EQ (units->getProgramListCount(), 1);

    for (int32 list = 0; list < units->getProgramListCount(); ++list)
    {
        Vst::ProgramListInfo info {};
        ASSERT_EQ (units->getProgramListInfo (list, info), kResultOk) << list;

        for (int32 program = 0; program < info.programCount; ++program)
        {
            Vst::String128 name {};
            ASSERT_EQ (units->getProgramName (info.id, program, name), kResultOk) << list << ", " << program;
            EXPECT_NE (fromUtf16 (name), "") << "program list " << list << ", program " << program << " has no name";
            names.push_back (fromUtf16 (name));
        }
    }

    units->release();
    EXPECT_EQ (names, std::vector<std::string> { "Default" });
}

TEST_F (Vst3Module, ProcessingPassesAudioThroughAndSendsTheMonoMix)
{
    constexpr int n = 256;
    StereoProcessor plugin (*factory, 48000.0, n);
    ASSERT_TRUE (plugin.ready);

    // The instance maps bus A; look at it as the receiver would.
    vellumtone::VoiceBusMapping segment ("VellumtoneVoiceBus_A", vellumtone::VoiceBusMapping::existingOnly);
    ASSERT_TRUE (segment.ok());
    auto& bus = segment.segment();

    std::mt19937 rng (3);
    std::uniform_real_distribution<float> level (-1.0f, 1.0f);
    std::vector<float> left (n), right (n), outLeft (n), outRight (n);

    for (int block = 0; block < 4; ++block)
    {
        for (int i = 0; i < n; ++i)
        {
            left[(size_t) i] = level (rng);
            right[(size_t) i] = level (rng);
        }

        ASSERT_TRUE (plugin.process (left.data(), right.data(), outLeft.data(), outRight.data(), n));
        EXPECT_EQ (std::memcmp (outLeft.data(), left.data(), n * sizeof (float)), 0) << "block " << block;
        EXPECT_EQ (std::memcmp (outRight.data(), right.data(), n * sizeof (float)), 0) << "block " << block;

        const auto w = bus.header.writeIndex;
        for (int i = 0; i < n; ++i)
        {
            const float expected = (left[(size_t) i] + right[(size_t) i]) * 0.5f;
            const float sent = bus.ring[(w - (std::uint32_t) n + (std::uint32_t) i) & vellumtone::kVoiceBusRingMask];
            ASSERT_EQ (std::memcmp (&expected, &sent, sizeof (float)), 0) << "block " << block << " sample " << i;
        }
    }

    EXPECT_EQ (bus.header.sampleRate, 48000.0);
}
