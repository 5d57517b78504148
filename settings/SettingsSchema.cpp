// settings.json key by key: how each is read (converted, clamped, migrated) and in which
// order the keys are written. The companion application reads the same file, so the order,
// the value forms and the defaults here are its format, not ours to change.

#include "AppSettings.h"
#include "JsonText.h"

#include <cmath>
#include <limits>

namespace vellumtone
{
namespace
{
    // Conversions as juce::var makes them, except that numbers outside the target type's
    // range saturate instead of being undefined behaviour.
    bool toBool (const juce::var& v) { return static_cast<bool> (v); }

    // Doubles and 64-bit integers are cut towards zero and then held to the int range; other kinds
    // take JUCE's own conversion. So 2.9 gives 2, -2.9 gives -2 and 3000000000 gives 2147483647.
    int toInt (const juce::var& v)
    {
        if (v.isDouble() || v.isInt64())
        {
            const double d = std::trunc (static_cast<double> (v));

            // NaN fails both range comparisons below and would reach the cast, which is undefined
            // for it.
            if (std::isnan (d))
                return 0;

            // Both int limits are exact as doubles, so these comparisons lose nothing, and an
            // infinity ends at the limit on its side.
            if (d <= (double) std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
            if (d >= (double) std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
            return (int) d;
        }

        return static_cast<int> (v);
    }

    // A double beyond the float range becomes an infinity, which the clamp around each call then
    // turns into a bound: a trackpadScrollSpeed of 1e300 becomes infinity here and 5 after
    // clamping.
    float toFloat (const juce::var& v)
    {
        const double d = static_cast<double> (v);

        if (d > (double) std::numeric_limits<float>::max())    return std::numeric_limits<float>::infinity();
        if (d < (double) -std::numeric_limits<float>::max())   return -std::numeric_limits<float>::infinity();
        return (float) d;
    }

    // Lower bound first: below it gives it; otherwise above the upper gives that.
    template <typename T>
    T clampLowFirst (T value, T low, T high) { return value < low ? low : (value > high ? high : value); }

    // Clears the map first, so an absent key or a value that is not an object leaves it empty
    // instead of keeping entries from an earlier load. Each number is clamped on its own: with
    // bounds 0 and 1, an entry of 1.7 is stored as 1.
    void readScaleMap (std::map<juce::String, float>& map, const juce::var& value, float low, float high)
    {
        map.clear();

        if (auto* object = value.getDynamicObject())
            for (const auto& property : object->getProperties())
                map[property.name.toString()] = clampLowFirst (toFloat (property.value), low, high);
    }

    juce::var writeScaleMap (const std::map<juce::String, float>& map)
    {
        auto* object = new juce::DynamicObject();
        // DynamicObject is reference-counted, and this var holds the first reference. It keeps the
        // object alive while it is filled and hands it to the caller on return.
        const juce::var holder (object);

        // The map iterates sorted by name, so the members are written in that order, whatever
        // order they were read in.
        for (const auto& [name, value] : map)
            object->setProperty (name, (double) value);

        return holder;
    }

    juce::var pathsToJson (const juce::Array<juce::File>& files)
    {
        juce::Array<juce::var> paths;
        for (const auto& f : files)
            paths.add (f.getFullPathName());
        return paths;
    }
} // namespace

// Fills the settings from a parsed file. Most keys fall back to the default given here when
// absent, so loading again resets them. The exceptions are defaultMidiDirectory,
// lastBrowseDirectory, shortcuts and modifiers, which keep what they held. A root that is not an
// object behaves like an empty one. The two migrations further down overwrite fields that were
// read before them, so they must stay after those reads.
void AppSettings::applyJson (const juce::var& root)
{
    // Found by name among the root's own properties: an Identifier per lookup would go through
    // JUCE's global string pool every time, which was the dearest part of loading the file.
    auto* object = root.getDynamicObject();
    // whenAbsent answers only for a missing key. A key that is present with null or another kind
    // of value is still converted: null for showModeOnboarding reads as false, although the
    // default is true.
    auto get = [object] (const char* key, const juce::var& whenAbsent)
    {
        if (object != nullptr)
            for (const auto& property : object->getProperties())
                if (property.name.toString() == key)
                    return property.value;

        return whenAbsent;
    };

    customScanPaths.clear();
    // The array is reference-counted and still held by root, so the pointer stays valid after the
    // temporary var returned by get is gone. Entries that are not existing directories at this
    // moment are left out.
    if (auto* paths = get ("customScanPaths", {}).getArray())
        for (const auto& element : *paths)
            if (juce::File folder (element.toString()); folder.isDirectory())
                customScanPaths.add (folder);

    // Absent or empty text leaves the member alone, which matches toJsonText omitting the key when
    // no folder is set.
    if (const auto text = get ("defaultMidiDirectory", {}).toString(); text.isNotEmpty())
        defaultMidiDirectory = juce::File (text);

    sessionId = get ("sessionId", "").toString();
    showQuickStartOnOpen = toBool (get ("showQuickStartOnOpen", true));
    rightClickMode = toInt (get ("rightClickMode", 0));
    // A percentage held between 100 and 200: 90 becomes 100 and 250 becomes 200.
    uiScale = clampLowFirst (toInt (get ("uiScale", 100)), 100, 200);

    uiScalePlugin = toInt (get ("uiScalePlugin", -1));
    // Negative values bypass the clamp, or the default of -1 would turn into 100. From 0 upwards
    // the uiScale limits apply, so 50 becomes 100 while -1 stays -1.
    if (uiScalePlugin >= 0)
        uiScalePlugin = clampLowFirst (uiScalePlugin, 100, 200);

    showSynthQuickStart = toBool (get ("showSynthQuickStart", true));
    showModeOnboarding = toBool (get ("showModeOnboarding", true));
    realisticPianoKeys = toBool (get ("realisticPianoKeys", true));
    barGroupShading = toBool (get ("barGroupShading", true));
    pointTimeRail = toBool (get ("pointTimeRail", false));
    scanOverlayOnTop = toBool (get ("scanOverlayOnTop", false));
    scanPanelSections = toInt (get ("scanPanelSections", 1));
    jiRootSource = toInt (get ("jiRootSource", 0));
    viewBeforeBarOne = toBool (get ("viewBeforeBarOne", false));
    timeSnapping = toBool (get ("timeSnapping", true));
    pitchSnapping = toBool (get ("pitchSnapping", true));
    scaleWashBrightness = clampLowFirst (toFloat (get ("scaleWashBrightness", 1.0)), 0.5f, 3.0f);
    pitchBendRange = clampLowFirst (toInt (get ("pitchBendRange", 48)), 1, 96);
    recordOffsetMs = clampLowFirst (toInt (get ("recordOffsetMs", 0)), -150, 150);
    // A subnormal offset is no distance at all, and such a number does not come through JUCE's
    // JSON writing and reading as the same double, so saving the file again would change it:
    // it reads as 0.
    const auto offset = static_cast<double> (get ("followOffset", 0.0));
    // For example, 1e-310 is subnormal as a double and becomes 0, while 1e-300 is still a normal
    // number and is kept. Anything above 4 becomes 4.
    followOffset = clampLowFirst (std::fpclassify (offset) == FP_SUBNORMAL ? 0.0 : offset, 0.0, 4.0);
    trackpadScrollSpeed = clampLowFirst (toFloat (get ("trackpadScrollSpeed", 3.0)), 1.0f, 5.0f);
    autoExpandTimeline = toBool (get ("autoExpandTimeline", false));
    hideGhostsDuringPlayback = toBool (get ("hideGhostsDuringPlayback", false));
    mpeHighSampleRecording = toBool (get ("mpeHighSampleRecording", false));
    recordSimplifyMode = clampLowFirst (toInt (get ("recordSimplifyMode", 0)), 0, 2);
    recordSimplifyStrength = clampLowFirst (toFloat (get ("recordSimplifyStrength", 1.0)), 0.0f, 1.0f);
    recordSimplifyStrengthExpr = clampLowFirst (toFloat (get ("recordSimplifyStrengthExpr", 0.75)), 0.0f, 1.0f);

    // A file from before recordDefaultsV2 gets the new recording defaults once.
    if (! toBool (get ("recordDefaultsV2", false)))
    {
        // Replaces the three values read just above, whatever the file said. toJsonText always
        // writes recordDefaultsV2 as true, so once the settings have been saved, the next load
        // keeps the user's own choices.
        recordSimplifyMode = 0;
        recordSimplifyStrength = 1.0f;
        recordSimplifyStrengthExpr = 0.75f;
    }

    recordCaptureLFOs = toBool (get ("recordCaptureLFOs", true));
    midiInputsChosen = toBool (get ("midiInputsChosen", false));
    preserveFineTuning = toBool (get ("preserveFineTuning", false));
    voicePolishPass = toBool (get ("voicePolishPass", true));
    mixerPanelOpen = toBool (get ("mixerPanelOpen", true));
    synthOpensDetached = toBool (get ("synthOpensDetached", true));
    mixerPanelX = toInt (get ("mixerPanelX", -1));
    mixerPanelY = toInt (get ("mixerPanelY", -1));

    // Not taken from the file and not written by toJsonText; every load puts it back to false.
    resetOnLoadFlag = false;

    keyAnalysisBars = toInt (get ("keyAnalysisBars", 4));
    // Only these five lengths are accepted. Any other number falls back to 4 and not to the
    // nearest one, so 12 and 31 both give 4.
    if (keyAnalysisBars != 1 && keyAnalysisBars != 4 && keyAnalysisBars != 8 && keyAnalysisBars != 16 && keyAnalysisBars != 32)
        keyAnalysisBars = 4;

    cameraFollowSmoothing = clampLowFirst (toFloat (get ("cameraFollowSmoothing", 0.5)), 0.0f, 1.0f);
    cameraRightClickFollow = toBool (get ("cameraRightClickFollow", true));
    cameraShakeAmount = clampLowFirst (toFloat (get ("cameraShakeAmount", 0.0)), 0.0f, 1.0f);
    brushSimplify = clampLowFirst (toFloat (get ("brushSimplify", 0.3)), 0.05f, 1.0f);
    recordCountIn = toBool (get ("recordCountIn", true));
    brushSnapStart = toBool (get ("brushSnapStart", true));
    pianoKeyUserWidth = toInt (get ("pianoKeyUserWidth", 0));
    synthSpaceLock = toBool (get ("synthSpaceLock", false));
    gridOpacity = clampLowFirst (toFloat (get ("gridOpacity", 0.65)), 0.0f, 1.0f);
    readScaleMap (themeGridOpacity, get ("themeGridOpacity", {}), 0.0f, 1.0f);
    readScaleMap (themeGridTone, get ("themeGridTone", {}), -1.0f, 1.0f);
    pluginHostingMode = clampLowFirst (toInt (get ("pluginHostingMode", 0)), 0, 2);
    quickBarCollapsed = toBool (get ("quickBarCollapsed", false));

    // Like resetOnLoadFlag, this has no key in the file and starts again from 0 at every load.
    resetOnLoadValue = 0;

    if (const auto text = get ("lastBrowseDirectory", {}).toString(); text.isNotEmpty())
        lastBrowseDirectory = juce::File (text);

    keyboardLayout = clampLowFirst (toInt (get ("keyboardLayout", 0)), 0, 2);
    useSoftwareRenderer = toBool (get ("useSoftwareRenderer", false));

    // Schema 1 switched the software renderer off for everyone once.
    settingsSchemaVersion = toInt (get ("settingsSchemaVersion", 0));
    // Needs useSoftwareRenderer to have been read already. A file with no version and the renderer
    // on loads with it off and the version at 1; after a save, the user can switch it on again and
    // later loads respect that. A higher version, say 3, is kept and written back unchanged.
    if (settingsSchemaVersion < 1)
    {
        useSoftwareRenderer = false;
        settingsSchemaVersion = 1;
    }

    detachedSynthOnTop = toBool (get ("detachedSynthOnTop", true));
    usageTelemetryEnabled = toBool (get ("usageTelemetryEnabled", false));

    // The list is rebuilt on each load, and repeated ids keep their first position: a, b, a is
    // stored as a, b.
    seenNewsIds.clear();
    if (auto* ids = get ("seenNewsIds", {}).getArray())
        for (const auto& id : *ids)
            seenNewsIds.addIfNotAlreadyThere (id.toString());   // case-sensitive

    lastSeenWhatsNewVersion = get ("lastSeenWhatsNewVersion", "").toString();
    showWhatsNewOnStartup = toBool (get ("showWhatsNewOnStartup", true));

    // Without a shortcuts object the store is not touched, so the bindings stay as they are and do
    // not return to their defaults. The same goes for modifiers below.
    if (const auto shortcuts = get ("shortcuts", {}); shortcuts.isObject())
        store.shortcutsFromJson (shortcuts);

    if (const auto modifierValue = get ("modifiers", {}); modifierValue.isObject())
        store.modifiersFromJson (modifierValue);
}

// DynamicObject keeps its members in the order they were first set, so the sequence of set calls
// is the key order handed to formatJson. Moving a call moves its key. A new setting needs its line
// here and a matching read in applyJson, with the same key text.
juce::String AppSettings::toJsonText() const
{
    // The holder owns the object, and the set lambda uses the plain pointer, so holder must live
    // until the text has been made.
    auto* root = new juce::DynamicObject();
    const juce::var holder (root);
    auto set = [root] (const char* key, const juce::var& value) { root->setProperty (key, value); };

    set ("customScanPaths", pathsToJson (customScanPaths));

    juce::Array<juce::var> ids;
    for (const auto& id : seenNewsIds)
        ids.add (id);
    set ("seenNewsIds", ids);

    set ("lastSeenWhatsNewVersion", lastSeenWhatsNewVersion);
    set ("showWhatsNewOnStartup", showWhatsNewOnStartup);

    // A default-constructed File stands for no folder, and then the key is left out instead of
    // being written as empty text.
    if (defaultMidiDirectory != juce::File())
        set ("defaultMidiDirectory", defaultMidiDirectory.getFullPathName());

    // Leaving out an empty id loses nothing, since applyJson reads the missing key as empty text.
    if (sessionId.isNotEmpty())
        set ("sessionId", sessionId);

    set ("showQuickStartOnOpen", showQuickStartOnOpen);
    set ("rightClickMode", rightClickMode);
    set ("uiScale", uiScale);
    set ("uiScalePlugin", uiScalePlugin);
    set ("showSynthQuickStart", showSynthQuickStart);
    set ("showModeOnboarding", showModeOnboarding);
    set ("realisticPianoKeys", realisticPianoKeys);
    set ("barGroupShading", barGroupShading);
    set ("pointTimeRail", pointTimeRail);
    set ("scanOverlayOnTop", scanOverlayOnTop);
    set ("scanPanelSections", scanPanelSections);
    set ("jiRootSource", jiRootSource);
    set ("viewBeforeBarOne", viewBeforeBarOne);
    set ("timeSnapping", timeSnapping);
    set ("pitchSnapping", pitchSnapping);
    set ("scaleWashBrightness", (double) scaleWashBrightness);
    set ("pitchBendRange", pitchBendRange);
    set ("recordOffsetMs", recordOffsetMs);
    set ("followOffset", followOffset);
    set ("trackpadScrollSpeed", (double) trackpadScrollSpeed);
    set ("autoExpandTimeline", autoExpandTimeline);
    set ("hideGhostsDuringPlayback", hideGhostsDuringPlayback);
    set ("mpeHighSampleRecording", mpeHighSampleRecording);
    set ("recordSimplifyMode", recordSimplifyMode);
    set ("recordSimplifyStrength", (double) recordSimplifyStrength);
    set ("recordSimplifyStrengthExpr", (double) recordSimplifyStrengthExpr);
    set ("recordCaptureLFOs", recordCaptureLFOs);
    set ("midiInputsChosen", midiInputsChosen);
    set ("preserveFineTuning", preserveFineTuning);
    set ("voicePolishPass", voicePolishPass);
    // A constant, not a member: it tells the next load that the recording defaults were already
    // applied, so they are not forced on the user again.
    set ("recordDefaultsV2", true);
    set ("mixerPanelOpen", mixerPanelOpen);
    set ("synthOpensDetached", synthOpensDetached);
    set ("mixerPanelX", mixerPanelX);
    set ("mixerPanelY", mixerPanelY);
    set ("keyAnalysisBars", keyAnalysisBars);
    set ("cameraFollowSmoothing", (double) cameraFollowSmoothing);
    set ("cameraRightClickFollow", cameraRightClickFollow);
    set ("cameraShakeAmount", (double) cameraShakeAmount);
    set ("brushSimplify", (double) brushSimplify);
    set ("recordCountIn", recordCountIn);
    set ("brushSnapStart", brushSnapStart);
    set ("pianoKeyUserWidth", pianoKeyUserWidth);
    set ("synthSpaceLock", synthSpaceLock);
    set ("gridOpacity", (double) gridOpacity);
    set ("themeGridOpacity", writeScaleMap (themeGridOpacity));
    set ("themeGridTone", writeScaleMap (themeGridTone));
    set ("pluginHostingMode", pluginHostingMode);
    set ("quickBarCollapsed", quickBarCollapsed);
    set ("keyboardLayout", keyboardLayout);
    set ("useSoftwareRenderer", useSoftwareRenderer);
    // applyJson never leaves this below 1, so saving loaded settings also records that the
    // renderer migration has been done.
    set ("settingsSchemaVersion", settingsSchemaVersion);
    set ("detachedSynthOnTop", detachedSynthOnTop);
    set ("usageTelemetryEnabled", usageTelemetryEnabled);

    if (lastBrowseDirectory != juce::File())
        set ("lastBrowseDirectory", lastBrowseDirectory.getFullPathName());

    // The store returns an object even when nothing differs from the defaults, so the pointer can
    // be used without a check. With no members, the key is left out altogether.
    if (const auto shortcuts = store.shortcutsToJson(); shortcuts.getDynamicObject()->getProperties().size() > 0)
        set ("shortcuts", shortcuts);

    if (const auto modifierValue = store.modifiersToJson(); modifierValue.getDynamicObject()->getProperties().size() > 0)
        set ("modifiers", modifierValue);

    return formatJson (holder);
}

} // namespace vellumtone
