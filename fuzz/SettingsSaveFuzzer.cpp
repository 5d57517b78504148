// libFuzzer target for the settings save path: whatever bytes settings.json held, what the
// store then writes must be JSON it can read back, and a second round must change nothing.
// (Loading alone, at full speed, is SettingsLoadFuzzer.)

#include "FuzzEntry.h"
#include "settings/AppSettings.h"

using namespace vellumtone;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The same decoding that File::loadFileAsString applies to the file's bytes.
    const auto text = juce::String::createStringFromData (data, (int) size);

    ShortcutStore store;
    AppSettings settings (juce::File(), store);
    settings.applyText (text);

    const auto written = settings.toJsonText();

    VT_FUZZ_CHECK (juce::JSON::fromString (written).isObject());   // the store wrote something it can read

    // Once loaded (migrations applied), writing and reading again must change nothing.
    ShortcutStore storeA, storeB;
    AppSettings once (juce::File(), storeA), twice (juce::File(), storeB);
    once.applyText (written);
    const auto stable = once.toJsonText();
    twice.applyText (stable);

    VT_FUZZ_CHECK (once.lastLoad == AppSettings::LoadResult::parsed && twice.toJsonText() == stable);

    return 0;
}
