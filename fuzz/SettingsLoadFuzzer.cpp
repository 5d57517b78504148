// libFuzzer target for loading settings.json from memory: whatever the bytes, loading neither
// crashes nor hangs, and leaves the store in a state it can describe. Nothing but the parse
// and the apply runs per input, so it covers millions of inputs in minutes.

#include "FileText.h"
#include "FuzzEntry.h"
#include "PooledNames.h"
#include "settings/AppSettings.h"

using namespace vellumtone;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const UnusedPooledNamesDropped afterThisInput;

    // The same decoding that File::loadFileAsString applies to the file's bytes.
    const auto text = textAsLoadedFromFile (data, size);

    // A fresh store for every input, copied from one built once (building it makes every
    // default binding's strings again).
    static const ShortcutStore pristine;
    ShortcutStore store = pristine;
    AppSettings settings (juce::File(), store);
    settings.applyText (text);
    VT_FUZZ_CHECK (settings.lastLoad != AppSettings::LoadResult::missing);
    return 0;
}
