// libFuzzer target for loading settings.json from memory: whatever the bytes, loading neither
// crashes nor hangs, and leaves the store in a state it can describe; and the nesting check
// that guards the parser agrees with the parser. Nothing but the parse and the apply runs per
// input, so it covers millions of inputs in minutes.

#include "FileText.h"
#include "FuzzEntry.h"
#include "PooledNames.h"
#include "settings/AppSettings.h"
#include "settings/JsonNesting.h"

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

    // The parser tells whether it read a text only for a root of brackets, and only where it
    // is safe to ask: not too deep, and not where it would read on past the text's end (a '-'
    // with nothing after it).
    const auto nesting = jsonNesting (text, 64);
    const auto start = text.trimStart();

    if (nesting != JsonNesting::tooDeep && (start.startsWithChar ('[') || start.startsWithChar ('{'))
        && ! text.trimEnd().endsWithChar ('-'))
    {
        juce::var parsed;
        VT_FUZZ_CHECK (juce::JSON::parse (text, parsed).wasOk() == (nesting == JsonNesting::fits));
    }

    return 0;
}
