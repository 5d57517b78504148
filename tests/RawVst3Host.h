#pragma once

// The least a VST3 host does to run the built module: load it, enter it, get the factory,
// make an audio processor and feed it blocks. SDK interface headers only, as a host's scanner
// or Steinberg's validator would. Include after the SDK headers of the including file.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <string>

#if defined (_WIN32)
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#else
 #include <dlfcn.h>
#endif

namespace vellumtone::test
{

inline std::string moduleBinary()
{
    // Appended, not `std::string (...) + "..."`: GCC 12 at -O2 warns falsely (-Warray-bounds)
    // on the temporary once the move is inlined.
    std::string path (VT_VST3_BUNDLE);
   #if defined (_WIN32)
    path += "/Contents/x86_64-win/Vellumtone Audio Send.vst3";
   #else
    path += "/Contents/x86_64-linux/Vellumtone Audio Send.so";
   #endif
    return path;
}

#if defined (_WIN32)
inline void* loadModule (const std::string& path)     { return (void*) ::LoadLibraryA (path.c_str()); }
inline void* symbol (void* module, const char* name)  { return (void*) ::GetProcAddress ((HMODULE) module, name); }
inline void unloadModule (void* module)               { ::FreeLibrary ((HMODULE) module); }
#else
inline void* loadModule (const std::string& path)     { return ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL); }
inline void* symbol (void* module, const char* name)  { return ::dlsym (module, name); }
inline void unloadModule (void* module)               { ::dlclose (module); }
#endif

/** The module entered the platform's way (InitDll or ModuleEntry), left again on destruction. */
struct LoadedModule
{
    LoadedModule()
    {
        handle = loadModule (moduleBinary());

        if (handle == nullptr)
            return;

       #if defined (_WIN32)
        auto enter = reinterpret_cast<bool (*)()> (symbol (handle, "InitDll"));
        entered = enter != nullptr && enter();
       #else
        auto enter = reinterpret_cast<bool (*) (void*)> (symbol (handle, "ModuleEntry"));
        entered = enter != nullptr && enter (handle);
       #endif

        getFactory = reinterpret_cast<Steinberg::IPluginFactory* (PLUGIN_API*) ()> (symbol (handle, "GetPluginFactory"));
    }

    ~LoadedModule()
    {
        if (handle == nullptr)
            return;

       #if defined (_WIN32)
        if (auto leave = reinterpret_cast<bool (*)()> (symbol (handle, "ExitDll")))
            leave();
       #else
        if (auto leave = reinterpret_cast<bool (*)()> (symbol (handle, "ModuleExit")))
            leave();
       #endif

        unloadModule (handle);
    }

    bool ok() const { return handle != nullptr && entered && getFactory != nullptr; }

    void* handle = nullptr;
    bool entered = false;
    Steinberg::IPluginFactory* (PLUGIN_API* getFactory)() = nullptr;
};

/** An audio processor of the module, set up for stereo 32-bit blocks and processing. */
class StereoProcessor
{
public:
    StereoProcessor (Steinberg::IPluginFactory& factory, double sampleRate, int maxBlock)
    {
        using namespace Steinberg;
        PClassInfo info {};

        if (factory.getClassInfo (0, &info) != kResultOk
            || factory.createInstance (info.cid, Vst::IComponent::iid, reinterpret_cast<void**> (&component)) != kResultOk
            || component->initialize (nullptr) != kResultOk
            || component->queryInterface (Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&processor)) != kResultOk)
            return;

        Vst::SpeakerArrangement in = Vst::SpeakerArr::kStereo, out = Vst::SpeakerArr::kStereo;
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maxBlock, sampleRate };

        ready = processor->setBusArrangements (&in, 1, &out, 1) == kResultTrue
             && processor->setupProcessing (setup) == kResultOk
             && component->activateBus (Vst::kAudio, Vst::kInput, 0, true) == kResultOk
             && component->activateBus (Vst::kAudio, Vst::kOutput, 0, true) == kResultOk
             && component->setActive (true) == kResultOk;

        if (ready)
            processor->setProcessing (true);
    }

    ~StereoProcessor()
    {
        if (processor != nullptr)
        {
            processor->setProcessing (false);
            component->setActive (false);
            processor->release();
        }

        if (component != nullptr)
        {
            component->terminate();
            component->release();
        }
    }

    bool process (float* left, float* right, float* outLeft, float* outRight, int numSamples)
    {
        using namespace Steinberg;
        float* inputs[2] = { left, right };
        float* outputs[2] = { outLeft, outRight };
        Vst::AudioBusBuffers inBus {}, outBus {};
        inBus.numChannels = 2;
        inBus.channelBuffers32 = inputs;
        outBus.numChannels = 2;
        outBus.channelBuffers32 = outputs;

        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = numSamples;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        return processor->process (data) == kResultOk;
    }

    bool ready = false;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
};

/** The component and the controller of one instance, both initialised and connected to each
    other as hosts connect them (the controller learns its parameters that way). */
class ComponentAndController
{
public:
    explicit ComponentAndController (Steinberg::IPluginFactory& factory)
    {
        using namespace Steinberg;
        PClassInfo componentInfo {}, controllerInfo {};

        ready = factory.getClassInfo (0, &componentInfo) == kResultOk
             && factory.getClassInfo (1, &controllerInfo) == kResultOk
             && factory.createInstance (componentInfo.cid, Vst::IComponent::iid, reinterpret_cast<void**> (&component)) == kResultOk
             && factory.createInstance (controllerInfo.cid, Vst::IEditController::iid, reinterpret_cast<void**> (&controller)) == kResultOk
             && component->initialize (nullptr) == kResultOk
             && controller->initialize (nullptr) == kResultOk
             && component->queryInterface (Vst::IConnectionPoint::iid, reinterpret_cast<void**> (&componentPoint)) == kResultOk
             && controller->queryInterface (Vst::IConnectionPoint::iid, reinterpret_cast<void**> (&controllerPoint)) == kResultOk;

        if (ready)
        {
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);
        }
    }

    ~ComponentAndController()
    {
        if (ready)
        {
            componentPoint->disconnect (controllerPoint);
            controllerPoint->disconnect (componentPoint);
        }

        if (componentPoint != nullptr)  componentPoint->release();
        if (controllerPoint != nullptr) controllerPoint->release();

        if (controller != nullptr)
        {
            controller->terminate();
            controller->release();
        }

        if (component != nullptr)
        {
            component->terminate();
            component->release();
        }
    }

    bool ready = false;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
};

} // namespace vellumtone::test
