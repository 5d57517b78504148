// libFuzzer target for the state a VST3 host hands back, the way it hands it: the built plug-in
// module, loaded as a host loads it, gets any bytes through IComponent::setState, so the VST3
// wrapper's own reading of its envelope is fuzzed along with ours. Then the state it reports
// must be one it takes back unchanged, and the audio must still pass through bit for bit. The
// module maps the real bus names, so the run lives in a /dev/shm of its own.

#define INIT_CLASS_IID   // this file defines the interface ids it uses

#include "FuzzEntry.h"
#include "PrivateShm.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include "RawVst3Host.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace Steinberg;

namespace
{
    /** A host's stream over bytes: reads, seeks, and collects what is written. */
    class ByteStream final : public IBStream
    {
    public:
        ByteStream() = default;
        ByteStream (const std::uint8_t* data, std::size_t size) : bytes (reinterpret_cast<const char*> (data), size) {}

        tresult PLUGIN_API queryInterface (const TUID, void** object) override { *object = nullptr; return kNoInterface; }
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* bytesRead) override
        {
            const auto n = (std::size_t) std::clamp<std::int64_t> (numBytes, 0, (std::int64_t) (bytes.size() - position));
            std::memcpy (buffer, bytes.data() + position, n);
            position += n;
            if (bytesRead != nullptr)
                *bytesRead = (int32) n;
            return kResultOk;
        }

        tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* bytesWritten) override
        {
            if (numBytes < 0)
                return kInvalidArgument;
            bytes.replace (position, std::min (bytes.size() - position, (std::size_t) numBytes), static_cast<const char*> (buffer), (std::size_t) numBytes);
            position += (std::size_t) numBytes;
            if (bytesWritten != nullptr)
                *bytesWritten = numBytes;
            return kResultOk;
        }

        tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
        {
            const std::int64_t base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? (std::int64_t) position : (std::int64_t) bytes.size();
            const std::int64_t to = base + pos;
            if (to < 0 || to > (std::int64_t) bytes.size())
                return kInvalidArgument;
            position = (std::size_t) to;
            if (result != nullptr)
                *result = to;
            return kResultOk;
        }

        tresult PLUGIN_API tell (int64* pos) override
        {
            if (pos != nullptr)
                *pos = (int64) position;
            return kResultOk;
        }

        std::string bytes;
        std::size_t position = 0;
    };

    struct Host
    {
        Host()
        {
            std::string whyNot;
            if (! vellumtone::test::enterPrivateShm ("size=1m", &whyNot))
            {
                std::fprintf (stderr, "vst3_state fuzzer: no /dev/shm of its own (%s); it would map the real buses\n", whyNot.c_str());
                std::exit (1);
            }

            module = std::make_unique<vellumtone::test::LoadedModule>();
            if (! module->ok())
            {
                std::fprintf (stderr, "vst3_state fuzzer: the module did not load\n");
                std::exit (1);
            }

            factory = module->getFactory();   // ours to release; kept for the whole run
            instance = std::make_unique<vellumtone::test::StereoProcessor> (*factory, 48000.0, 256);
            if (! instance->ready)
            {
                std::fprintf (stderr, "vst3_state fuzzer: the module's processor did not start\n");
                std::exit (1);
            }
        }

        std::unique_ptr<vellumtone::test::LoadedModule> module;
        IPluginFactory* factory = nullptr;
        std::unique_ptr<vellumtone::test::StereoProcessor> instance;
        std::array<float, 256> left {}, right {}, outLeft {}, outRight {};
    };

    Host* host = nullptr;

    std::string stateOf (Vst::IComponent& component)
    {
        ByteStream out;
        VT_FUZZ_CHECK (component.getState (&out) == kResultOk);
        return out.bytes;
    }
}

// Before libFuzzer starts any thread of its own: the private /dev/shm needs a single thread.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    host = new Host();   // for the whole run; the module is never unloaded under the fuzzer
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& component = *host->instance->component;
    ByteStream in (data, size);
    component.setState (&in);   // taken or refused; either way nothing may break

    const auto first = stateOf (component);
    ByteStream again (reinterpret_cast<const std::uint8_t*> (first.data()), first.size());
    VT_FUZZ_CHECK (component.setState (&again) == kResultOk);
    VT_FUZZ_CHECK (stateOf (component) == first);

    for (std::size_t i = 0; i < host->left.size(); ++i)
    {
        host->left[i] = (float) i / 256.0f - 0.5f;
        host->right[i] = 0.25f - (float) i / 512.0f;
    }

    VT_FUZZ_CHECK (host->instance->process (host->left.data(), host->right.data(), host->outLeft.data(), host->outRight.data(), 256));
    VT_FUZZ_CHECK (std::memcmp (host->outLeft.data(), host->left.data(), sizeof (host->left)) == 0);
    VT_FUZZ_CHECK (std::memcmp (host->outRight.data(), host->right.data(), sizeof (host->right)) == 0);
    return 0;
}
