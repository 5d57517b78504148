// libFuzzer target for the settings loader: whatever bytes settings.json holds, loading must
// neither crash nor hang, and what the store then writes must be JSON it can read back.

#include "settings/AppSettings.h"

#include <cstddef>
#include <cstdint>

using namespace vellumtone;

// libFuzzer's entry point, which it declares nowhere.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The same decoding that File::loadFileAsString applies to the file's bytes.
    const auto text = juce::String::createStringFromData (data, (int) size);

    ShortcutStore store;
    AppSettings settings (juce::File(), store);
    settings.applyText (text);

    const auto written = settings.toJsonText();

    if (! juce::JSON::fromString (written).isObject())
        __builtin_trap();   // the store wrote something it cannot read

    // Once loaded (migrations applied), writing and reading again must change nothing.
    ShortcutStore storeA, storeB;
    AppSettings once (juce::File(), storeA), twice (juce::File(), storeB);
    once.applyText (written);
    const auto stable = once.toJsonText();
    twice.applyText (stable);

    if (once.lastLoad != AppSettings::LoadResult::parsed || twice.toJsonText() != stable)
        __builtin_trap();

    return 0;
}
