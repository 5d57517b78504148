// The module's VST3 factory.
//
// This JUCE version's VST3 wrapper registers two classes (the audio module and the controller)
// and hands every caller of GetPluginFactory the same shared factory. Hosts that validate the
// module expect a third class, the "Plugin Compatibility Class", and a new factory object per
// call. Instead of patching JUCE, the wrapper's own GetPluginFactory is renamed at compile time
// (see CMakeLists.txt) and this file exports the real one: a thin factory that forwards the
// two JUCE classes unchanged and adds the compatibility class. The component and controller
// remain JUCE's own.

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vsttypes.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

using namespace Steinberg;

// JUCE's GetPluginFactory, under the name the build gives it.
extern "C" IPluginFactory* PLUGIN_API juceVst3GetPluginFactory();

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace vellumtone
{

/** The SDK 3.7.5 interface through which a host asks which older plug-ins this one replaces.
    The SDK bundled here predates it, so it is declared from its published id. */
class IPluginCompatibility : public FUnknown
{
public:
    virtual tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) = 0;
    static const FUID iid;
};

DECLARE_CLASS_IID (IPluginCompatibility, 0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6)
DEF_CLASS_IID (IPluginCompatibility)

namespace
{
    constexpr const char* compatibilityCategory = "Plugin Compatibility Class";

    const TUID compatibilityClassId = INLINE_UID (0xABCDEF01, 0xC0DEF00D, JucePlugin_ManufacturerCode, JucePlugin_PluginCode);

    /** ASCII into the SDK's UTF-16 fields. */
    void copyToUtf16 (char16* destination, const char* source, size_t capacity)
    {
        size_t i = 0;
        for (; source[i] != 0 && i + 1 < capacity; ++i)
            destination[i] = (char16) source[i];
        destination[i] = 0;
    }

    /** The COM-style reference counting both objects here share; created with one reference. */
    template <typename Interface>
    class RefCounted : public Interface
    {
    public:
        uint32 PLUGIN_API addRef() override { return ++refCount; }

        uint32 PLUGIN_API release() override
        {
            const auto remaining = --refCount;
            if (remaining == 0)
                delete this;
            return remaining;
        }

    protected:
        virtual ~RefCounted() = default;

        /** Answers a queryInterface for FUnknown and the given interface ids with this object. */
        tresult answerFor (const TUID queryIid, void** object, std::initializer_list<const FUID*> ids)
        {
            if (FUnknownPrivate::iidEqual (queryIid, FUnknown::iid))
                return handOut (object);

            for (const auto* id : ids)
                if (FUnknownPrivate::iidEqual (queryIid, *id))
                    return handOut (object);

            *object = nullptr;
            return kNoInterface;
        }

    private:
        tresult handOut (void** object)
        {
            addRef();
            *object = static_cast<Interface*> (this);
            return kResultOk;
        }

        std::atomic<uint32> refCount { 1 };
    };

    /** Answers with an empty JSON array: this plug-in replaces no older one. */
    class Compatibility final : public RefCounted<IPluginCompatibility>
    {
    public:
        tresult PLUGIN_API queryInterface (const TUID queryIid, void** object) override
        {
            return answerFor (queryIid, object, { &IPluginCompatibility::iid });
        }

        tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) override
        {
            if (stream == nullptr)
                return kInvalidArgument;

            {
                // Answering builds a processor and drops it again, so a compatibility query
                // has the same side effects as a scan: bus A's segment is opened and closed.
                const juce::ScopedJuceInitialiser_GUI libraryInitialiser;
                std::unique_ptr<juce::AudioProcessor> probe (createPluginFilter());
            }

            char json[] = "[]";
            int32 written = 0;
            return stream->write (json, 2, &written) == kResultOk && written == 2 ? kResultOk : kResultFalse;
        }
    };

    /** The factory handed to each GetPluginFactory caller: JUCE's classes, then ours. */
    class Factory final : public RefCounted<IPluginFactory3>
    {
    public:
        explicit Factory (IPluginFactory* jf) : juceFactory (jf)
        {
            if (juceFactory != nullptr)
                juceFactory->queryInterface (IPluginFactory3::iid, reinterpret_cast<void**> (&juceFactory3));
        }

        ~Factory() override
        {
            if (juceFactory3 != nullptr)
                juceFactory3->release();

            if (juceFactory != nullptr)
                juceFactory->release();
        }

        tresult PLUGIN_API queryInterface (const TUID queryIid, void** object) override
        {
            return answerFor (queryIid, object, { &IPluginFactory::iid, &IPluginFactory2::iid, &IPluginFactory3::iid });
        }

        tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
        {
            return juceFactory != nullptr ? juceFactory->getFactoryInfo (info) : kResultFalse;
        }

        int32 PLUGIN_API countClasses() override { return numJuceClasses() + 1; }

        tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
        {
            if (index < numJuceClasses())
                return juceFactory->getClassInfo (index, info);

            if (info == nullptr || index != numJuceClasses())
                return kInvalidArgument;

            *info = PClassInfo (compatibilityClassId, PClassInfo::kManyInstances, compatibilityCategory, JucePlugin_Name);
            return kResultOk;
        }

        tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
        {
            if (index < numJuceClasses())
                return juceFactory3 != nullptr ? juceFactory3->getClassInfo2 (index, info) : kResultFalse;

            if (info == nullptr || index != numJuceClasses())
                return kInvalidArgument;

            *info = PClassInfo2 (compatibilityClassId, PClassInfo::kManyInstances, compatibilityCategory, JucePlugin_Name,
                                 0, "", JucePlugin_Manufacturer, JucePlugin_VersionString, kVstVersionString);
            return kResultOk;
        }

        tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
        {
            if (index < numJuceClasses())
                return juceFactory3 != nullptr ? juceFactory3->getClassInfoUnicode (index, info) : kResultFalse;

            if (info == nullptr || index != numJuceClasses())
                return kInvalidArgument;

            char16 name[PClassInfo::kNameSize], vendor[PClassInfo2::kVendorSize];
            char16 version[PClassInfo2::kVersionSize], sdkVersion[PClassInfo2::kVersionSize];
            copyToUtf16 (name, JucePlugin_Name, PClassInfo::kNameSize);
            copyToUtf16 (vendor, JucePlugin_Manufacturer, PClassInfo2::kVendorSize);
            copyToUtf16 (version, JucePlugin_VersionString, PClassInfo2::kVersionSize);
            copyToUtf16 (sdkVersion, kVstVersionString, PClassInfo2::kVersionSize);

            *info = PClassInfoW (compatibilityClassId, PClassInfo::kManyInstances, compatibilityCategory, name,
                                 0, "", vendor, version, sdkVersion);
            return kResultOk;
        }

        tresult PLUGIN_API createInstance (FIDString cid, FIDString queryIid, void** object) override
        {
            if (object == nullptr)
                return kInvalidArgument;

            if (FUnknownPrivate::iidEqual (cid, compatibilityClassId))
            {
                auto* compatibility = new Compatibility();
                const auto result = compatibility->queryInterface (queryIid, object);
                compatibility->release();
                return result;
            }

            if (juceFactory == nullptr)
            {
                *object = nullptr;
                return kNoInterface;
            }

            return juceFactory->createInstance (cid, queryIid, object);
        }

        tresult PLUGIN_API setHostContext (FUnknown* context) override
        {
            return juceFactory3 != nullptr ? juceFactory3->setHostContext (context) : kNotImplemented;
        }

    private:
        int32 numJuceClasses() const { return juceFactory != nullptr ? juceFactory->countClasses() : 0; }

        IPluginFactory* juceFactory = nullptr;     // one reference, taken from JUCE's entry point
        IPluginFactory3* juceFactory3 = nullptr;
    };
} // namespace
} // namespace vellumtone

//==============================================================================
// The module's entry point: a new factory, with one reference, for every call.
extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    return new vellumtone::Factory (juceVst3GetPluginFactory());
}
