// libFuzzer target for the settings save path: whatever bytes settings.json held, what the
// store then writes must be JSON it can read back, and a second round must change nothing.
// (Loading alone, at full speed, is SettingsLoadFuzzer.)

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

    // Stores are copied from one built once: building one makes every default binding's
    // strings again, which would cost more than everything this target checks.
    static const ShortcutStore pristine;
    ShortcutStore store = pristine;
    AppSettings settings (juce::File(), store);
    settings.applyText (text);

    const auto written = settings.toJsonText();

    // Bytes that are not JSON leave every default in place, so the store writes the defaults.
    static const auto defaultsWritten = [] { ShortcutStore s = pristine; return AppSettings (juce::File(), s).toJsonText(); }();

    if (settings.lastLoad != AppSettings::LoadResult::parsed)
    {
        VT_FUZZ_CHECK (written == defaultsWritten);
        return 0;
    }

    // Anything read is written back at the current schema with its migrations applied, so what
    // the store wrote loads as a settings file and writing it again gives the same bytes: a
    // second save changes nothing.
    ShortcutStore storeAgain = pristine;
    AppSettings again (juce::File(), storeAgain);
    again.applyText (written);

    VT_FUZZ_CHECK (again.lastLoad == AppSettings::LoadResult::parsed && again.toJsonText() == written);

    return 0;
}
