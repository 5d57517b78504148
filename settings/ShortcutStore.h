#pragma once

// The companion application's keyboard-shortcut and click-modifier bindings. The plug-in never
// acts on them; it carries them so that a settings.json it rewrites keeps the user's choices.

#include <juce_core/juce_core.h>

#include <map>

namespace vellumtone
{

enum ShortcutAction : int
{
    toolPencil, toolPoint, toolPerform, toolSelect, toolCut, toolBrush, toolStamp,
    quickJoin, quickLFO, quickRamp, strum, chop, unison, tune,
    zoomToFit, cycleFollow, toggleOscilloscope, toggleReveal, toggleHelp,
    openLFODialog   // has an id, but no catalogue row: never held, read or written
};

enum ModifierAction : int { highlightSelect, addPitchPoints };

enum ClickModifier : int { ctrl, alt, shift, rawctrl };

struct ShortcutBinding
{
    std::int32_t action = 0;
    std::int32_t key = 0;            // Unicode code point; 0 for no key
    std::int32_t alternateKey = 0;   // 0 for none
    bool flag = false;               // carried for the companion application, never interpreted
    juce::String label;
    juce::String group;
};

struct ModifierBinding
{
    std::int32_t action = 0;
    std::int32_t modifier = ctrl;
    std::int32_t defaultModifier = ctrl;
    juce::String label;
    juce::String description;
};

/** The catalogue of bindings, with what the settings file changed. One per process in the
    plug-in (shortcutStore()); tests make their own. */
class ShortcutStore
{
public:
    /** Holds the catalogue: every action at its default binding. */
    ShortcutStore();

    /** The value of the settings key "shortcuts": only actions whose keys differ from the
        catalogue, in catalogue order. May have no members. */
    juce::var shortcutsToJson() const;

    /** Applies a "shortcuts" value; anything of the wrong shape is passed over. */
    void shortcutsFromJson (const juce::var& value);

    /** The value of the settings key "modifiers": only gestures whose modifier differs from
        its default. May have no members. */
    juce::var modifiersToJson() const;

    /** Applies a "modifiers" value; anything of the wrong shape is passed over. */
    void modifiersFromJson (const juce::var& value);

    std::map<int, ShortcutBinding> live;
    std::map<int, ShortcutBinding> defaults;   // a copy of the catalogue, never changed
    std::map<int, ModifierBinding> modifiers;
};

/** The process's store, built on first use. */
ShortcutStore& shortcutStore();

juce::String actionId (int action);
juce::String modifierActionId (int action);
juce::String modifierName (int modifier);
int parseModifier (const juce::String& text);

/** The process store's conversions, as the settings load and save use them. */
juce::var shortcutsToJson();
void shortcutsFromJson (const juce::var& value);
juce::var modifiersToJson();
void modifiersFromJson (const juce::var& value);

/** A key as settings.json holds it: the character, or empty text for no key. */
juce::String keyToText (std::int32_t key);

/** Reads a key from its text: empty gives 0, else the first character, with A-Z lower-cased. */
std::int32_t keyFromText (const juce::String& text);

} // namespace vellumtone
