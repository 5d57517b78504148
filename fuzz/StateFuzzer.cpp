// libFuzzer target for the plug-in's saved state, as a host hands it back: any blob, cut short
// or changed, goes to setStateInformation. Then the state the processor reports must be one
// it takes back unchanged, and the audio must still pass through bit for bit.

#include "FuzzEntry.h"
#include "plugin/VoiceSendProcessor.h"
#include "TestBuses.h"

#include <cstring>

using namespace vellumtone;

namespace
{
    // One processor for the whole run, on bus names of its own.
    struct Fixture
    {
        Fixture() { processor.prepareToPlay (48000.0, 256); }

        test::ScopedBusNames names;
        VoiceSendProcessor processor { names.prefix };
        juce::AudioBuffer<float> buffer { 2, 256 };
        juce::MidiBuffer midi;
    };

    Fixture& fixture()
    {
        static Fixture f;
        return f;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& f = fixture();
    f.processor.setStateInformation (data, (int) size);

    juce::MemoryBlock first, second;
    f.processor.getStateInformation (first);
    f.processor.setStateInformation (first.getData(), (int) first.getSize());
    f.processor.getStateInformation (second);
    VT_FUZZ_CHECK (first == second);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 256; ++i)
            f.buffer.setSample (channel, i, (float) (channel * 256 + i) / 512.0f - 0.5f);

    f.processor.processBlock (f.buffer, f.midi);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 256; ++i)
            VT_FUZZ_CHECK (f.buffer.getSample (channel, i) == (float) (channel * 256 + i) / 512.0f - 0.5f);

    return 0;
}
