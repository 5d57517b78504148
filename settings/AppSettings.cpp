#include "AppSettings.h"

#include "JsonNesting.h"
#include "SettingsPlatform.h"

namespace vellumtone
{
namespace
{
    void makeFolderFor (const juce::File& file)
    {
        if (file != juce::File())
            (void) file.getParentDirectory().createDirectory();   // the outcome shows when the file is used
    }
} // namespace

AppSettings::AppSettings (juce::File settingsLocation, ShortcutStore& shortcuts)
    : location (std::move (settingsLocation)), store (shortcuts)
{
}

void AppSettings::load()
{
    makeFolderFor (location);

    if (location == juce::File() || ! location.existsAsFile())
    {
        settingsFileMissing = true;
        lastLoad = LoadResult::missing;
        return;
    }

    // A name that leads anywhere but to a regular file of a settings file's size (a pipe, a
    // device, a huge file) reads as a file that cannot be opened: as empty text.
    juce::MemoryOutputStream bytes;
    applyText (readSettingsFile (location, bytes) ? bytes.toString() : juce::String());
}

void AppSettings::applyText (const juce::String& text)
{
    // A root of any JSON type counts as parsed (a non-object simply has none of the keys);
    // JSON::parse in this JUCE version would reject a number or string root as an error.
    const auto root = fromStringNestedAtMost (text, maxJsonNesting);

    if (root.isVoid())
    {
        // Unreadable, empty, not JSON, or just null: every field keeps its value.
        lastLoad = LoadResult::unreadable;
        return;
    }

    lastLoad = LoadResult::parsed;
    applyJson (root);
}

void AppSettings::save() const
{
    if (location == juce::File())
        return;

    makeFolderFor (location);
    (void) replaceFileDurably (location, toJsonText());   // a failure leaves the old file, as intended
}

void AppSettings::initialiseOnFirstUse()
{
    load();

    if (sessionId.isNotEmpty())
        return;

    sessionId = juce::Uuid().toString();

    // A file that is there but could not be read may only be held open by the companion
    // application this moment; writing defaults over it would lose every preference in it.
    // The new id then lives in memory only.
    if (lastLoad != LoadResult::unreadable)
        save();
}

juce::File settingsFile()
{
    const auto base = settingsBaseFolder();

    if (base == juce::File())
        return {};

    const auto folder = base.getChildFile ("Vellumtone");
    (void) folder.createDirectory();
    return folder.getChildFile ("settings.json");
}

AppSettings& appSettings()
{
    // Built, loaded and (if need be) written once per module load, under the runtime's
    // thread-safe initialisation of statics; read-only afterwards.
    struct FirstUse : AppSettings
    {
        FirstUse() : AppSettings (settingsFile()) { initialiseOnFirstUse(); }
    };

    static FirstUse settings;
    return settings;
}

int effectiveUiScale (const AppSettings& settings)
{
    const int percent = (settings.usePluginScale && settings.uiScalePlugin >= 0) ? settings.uiScalePlugin : settings.uiScale;
    return juce::jlimit (100, 200, percent);
}

int effectiveUiScale()
{
    return effectiveUiScale (appSettings());
}

} // namespace vellumtone
