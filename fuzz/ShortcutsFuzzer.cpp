// libFuzzer target for the shortcut and modifier bindings as settings.json carries them:
// whatever JSON stands under those two keys, the store takes what it can, never crashes, and
// what it then writes reads back to the same bindings.

#include "FileText.h"
#include "FuzzEntry.h"
#include "PooledNames.h"
#include "settings/AppSettings.h"
#include "settings/JsonNesting.h"
#include "settings/ShortcutStore.h"

using namespace vellumtone;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const UnusedPooledNamesDropped afterThisInput;

    const auto text = textAsLoadedFromFile (data, size);
    const auto value = fromStringNestedAtMost (text, AppSettings::maxJsonNesting);   // as the store parses

    ShortcutStore store;
    store.shortcutsFromJson (value);
    store.modifiersFromJson (value);

    // Each key on its own as well: a modifier's name, as the parser sees one.
    (void) parseModifier (text);

    const auto shortcuts = juce::JSON::toString (store.shortcutsToJson(), true);
    const auto modifiers = juce::JSON::toString (store.modifiersToJson(), true);

    ShortcutStore again;
    again.shortcutsFromJson (juce::JSON::fromString (shortcuts));
    again.modifiersFromJson (juce::JSON::fromString (modifiers));
    VT_FUZZ_CHECK (juce::JSON::toString (again.shortcutsToJson(), true) == shortcuts);
    VT_FUZZ_CHECK (juce::JSON::toString (again.modifiersToJson(), true) == modifiers);
    return 0;
}
