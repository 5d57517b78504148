#pragma once

// The companion application's preferences, as settings.json holds them. The plug-in reads
// only the interface scale; every other field is carried so that a file the plug-in rewrites
// keeps what the user had.

#include "ShortcutStore.h"

#include <juce_core/juce_core.h>

#include <map>

namespace vellumtone
{

struct AppSettings
{
    /** location is settings.json (an empty File when no folder can be named: then nothing is
        read or written). store receives the "shortcuts" and "modifiers" keys. */
    explicit AppSettings (juce::File location, ShortcutStore& store = shortcutStore());

    AppSettings (const AppSettings&) = delete;
    AppSettings& operator= (const AppSettings&) = delete;

    /** Fills the record from the file; a missing or unreadable file leaves the defaults. */
    void load();

    /** Writes the whole record over the file in one step; reports nothing. */
    void save() const;

    /** What the process's first use does: load, give the record a session id if it has
        none, and write the file then, unless the file exists but could not be read. */
    void initialiseOnFirstUse();

    /** The record as settings.json text, one line of ASCII. */
    juce::String toJsonText() const;

    /** The deepest nesting of arrays and objects read: no settings file nests deeper than
        three, and far deeper would exhaust the stack of the host's message thread. */
    static constexpr int maxJsonNesting = 256;

    /** The part of load() after the file was read: parses text and applies it, or marks the
        load unreadable and changes nothing. A text nested deeper than maxJsonNesting is
        unreadable. */
    void applyText (const juce::String& text);

    /** Applies a parsed settings.json root, key by key. Keys are read in a fixed order that
        differs from the order they are written in, and a later step may override what an
        earlier one read (the recordDefaultsV2 migration does), so that order is kept as is. */
    void applyJson (const juce::var& root);

    // The fields, in the record's order. Names are the keys of settings.json.
    juce::Array<juce::File> customScanPaths;
    juce::File defaultMidiDirectory;
    juce::String sessionId;
    bool showQuickStartOnOpen = true;
    int rightClickMode = 0;
    int uiScale = 100;
    int uiScalePlugin = -1;
    bool usePluginScale = false;            // run time only
    bool showSynthQuickStart = true;
    bool showModeOnboarding = true;
    bool realisticPianoKeys = true;
    bool pointTimeRail = false;
    bool scanOverlayOnTop = false;
    int scanPanelSections = 1;
    int jiRootSource = 0;
    bool viewBeforeBarOne = false;
    bool barGroupShading = true;
    bool timeSnapping = true;
    bool pitchSnapping = true;
    float scaleWashBrightness = 1.0f;
    int pitchBendRange = 48;
    int recordOffsetMs = 0;
    double followOffset = 0.0;
    float trackpadScrollSpeed = 4.0f;
    bool autoExpandTimeline = false;
    bool hideGhostsDuringPlayback = false;
    bool mpeHighSampleRecording = false;
    int recordSimplifyMode = 0;
    float recordSimplifyStrength = 1.0f;
    float recordSimplifyStrengthExpr = 0.75f;
    bool recordCaptureLFOs = true;
    bool midiInputsChosen = false;
    bool preserveFineTuning = false;
    bool voicePolishPass = true;
    bool resetOnLoadFlag = false;           // run time only
    bool mixerPanelOpen = true;
    bool synthOpensDetached = true;
    int mixerPanelX = -1;
    int mixerPanelY = -1;
    int keyAnalysisBars = 4;
    float cameraFollowSmoothing = 0.5f;
    bool cameraRightClickFollow = true;
    float cameraShakeAmount = 0.0f;
    bool recordCountIn = true;
    float brushSimplify = 0.3f;
    bool brushSnapStart = true;
    float gridOpacity = 0.65f;
    int pianoKeyUserWidth = 0;
    bool synthSpaceLock = false;
    std::map<juce::String, float> themeGridOpacity;
    std::map<juce::String, float> themeGridTone;
    int pluginHostingMode = 0;
    bool quickBarCollapsed = false;
    int resetOnLoadValue = 0;               // run time only
    int keyboardLayout = 0;
    bool useSoftwareRenderer = false;
    int settingsSchemaVersion = 0;
    bool detachedSynthOnTop = true;
    bool usageTelemetryEnabled = false;
    juce::File lastBrowseDirectory;
    juce::StringArray seenNewsIds;
    juce::String lastSeenWhatsNewVersion;
    bool showWhatsNewOnStartup = true;
    bool settingsFileMissing = false;       // run time only

    /** How the last load went; only a file that was there but unreadable is left alone. */
    enum class LoadResult { notLoaded, missing, unreadable, parsed };
    LoadResult lastLoad = LoadResult::notLoaded;

    const juce::File location;

private:
    ShortcutStore& store;
};

/** The process's record, loaded (and, the first time ever, written) on first use. */
AppSettings& appSettings();

/** settings.json in the companion application's folder, whose folder is created on the way;
    an empty File when the platform names no folder. */
juce::File settingsFile();

/** The interface scale the plug-in draws at, in percent: 100 to 200. */
int effectiveUiScale (const AppSettings& settings);
int effectiveUiScale();

} // namespace vellumtone
