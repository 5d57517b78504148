/*
 * Builds the default bindings from a fixed table, keeps a second copy for comparison, and converts
 * the differences to JSON and back. Saving writes only actions that differ from their defaults,
 * while loading lays the entries it finds over the live bindings and leaves the others alone.
 * Keys, actions and modifiers are stored as text, so the helpers for each direction must agree.
 * The free functions at the end work on one store shared by the process.
 */
#include "ShortcutStore.h"

#include <array>

namespace vellumtone
{
namespace
{
    struct CatalogueRow
    {
        ShortcutAction action;
        const char* id;
        const char* group;
        const char* label;
        char key;
        char alternateKey;
        bool flag;
    };

    // actionId uses the action's number as an index here, so the rows must stand in the order of
    // ShortcutAction: toolPencil is 0 and the first row, toggleHelp is 18 and the last. A new
    // action needs its row at the matching position and a larger array size.
    constexpr std::array<CatalogueRow, 19> catalogue { {
        { toolPencil,         "toolPencil",         "Tools",   "Pencil",       'v', 'm', false },
        { toolPoint,          "toolPoint",          "Tools",   "Point",        'p', 0,   true },
        { toolPerform,        "toolPerform",        "Tools",   "Perform",      0,   0,   true },
        { toolSelect,         "toolSelect",         "Tools",   "Select",       'e', 'h', false },
        { toolCut,            "toolCut",            "Tools",   "Cut",          'c', 0,   true },
        { toolBrush,          "toolBrush",          "Tools",   "Brush",        'b', 0,   false },
        { toolStamp,          "toolStamp",          "Tools",   "Stamp",        's', 0,   true },
        { quickJoin,          "quickJoin",          "Editing", "Join",         'j', 0,   true },
        { quickLFO,           "quickLFO",           "Editing", "LFO",          'l', 0,   true },
        { quickRamp,          "quickRamp",          "Editing", "Quick Ramp",   'r', 0,   true },
        { strum,              "strum",              "Editing", "Strum",        'g', 0,   true },
        { chop,               "chop",               "Editing", "Chop",         'k', 0,   true },
        { unison,             "unison",             "Editing", "Unison",       'u', 0,   true },
        { tune,               "tune",               "Editing", "Tune",         't', 0,   true },
        { zoomToFit,          "zoomToFit",          "View",    "Zoom to Fit",  'z', 0,   true },
        { cycleFollow,        "cycleFollow",        "View",    "Cycle Follow", 'f', 0,   false },
        { toggleOscilloscope, "toggleOscilloscope", "View",    "Visualizer",   'o', 0,   true },
        { toggleReveal,       "toggleReveal",       "View",    "Reveal Mode",  'w', 0,   true },
        { toggleHelp,         "toggleHelp",         "View",    "Help",         '/', '?', false },
    } };

    // Indexed by ClickModifier, so the order must follow that enum, from ctrl at 0 to rawctrl at
    // 3.
    const char* const modifierNames[] = { "ctrl", "alt", "shift", "rawctrl" };
} // namespace

juce::String actionId (int action)
{
    if (action >= 0 && action < (int) catalogue.size())
        return catalogue[(size_t) action].id;

    // openLFODialog is 19, one past the last row, so it needs its own answer.
    return action == openLFODialog ? "openLFODialog" : "unknown";
}

juce::String modifierActionId (int action)
{
    switch (action)
    {
        case highlightSelect: return "highlightSelect";
        case addPitchPoints:  return "addPitchPoints";
        default:              return "unknown";
    }
}

juce::String modifierName (int modifier)
{
    return modifier >= alt && modifier <= rawctrl ? modifierNames[modifier] : "ctrl";
}

int parseModifier (const juce::String& text)
{
    // ctrl is not tried because it is also the result for unknown text: "shift" gives 2, while
    // "Shift" and empty text give 0.
    for (int m = alt; m <= rawctrl; ++m)
        if (text == modifierNames[m])   // exact and case-sensitive
            return m;

    return ctrl;
}

juce::String keyToText (std::int32_t key)
{
    return key == 0 ? juce::String() : juce::String::charToString ((juce::juce_wchar) key);
}

std::int32_t keyFromText (const juce::String& text)
{
    if (text.isEmpty())
        return 0;

    // Only the first character counts, and only A-Z change: the C library's lower-casing in
    // its default locale.
    auto c = (std::int32_t) text[0];
    // 'E' is 69 and becomes 101, 'e'. An accented capital stays as it is.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

ShortcutStore::ShortcutStore()
{
    for (const auto& row : catalogue)
        live[row.action] = { row.action, row.key, row.alternateKey, row.flag, row.label, row.group };

    modifiers[highlightSelect] = { highlightSelect, ctrl, ctrl, "Highlight Select", "Click+drag to box-select notes" };
    modifiers[addPitchPoints]  = { addPitchPoints,  alt,  alt,  "Add Pitch Points", "Click on note to place pitch point" };

    // Must follow the loop that fills live, since this copy is what shortcutsToJson compares
    // against. Modifiers need no copy, because each carries its own default.
    defaults = live;
}

juce::var ShortcutStore::shortcutsToJson() const
{
    auto* result = new juce::DynamicObject();
    const juce::var holder (result);

    for (const auto& [action, binding] : live)
    {
        const auto def = defaults.find (action);

        // Only the two keys decide whether an action is written; flag, label and group are
        // ignored.
        if (def == defaults.end()
            || (binding.key == def->second.key && binding.alternateKey == def->second.alternateKey))
            continue;

        // An entry holds the main key even when only the alternate changed. Moving toolPencil from
        // 'v' to 'x' writes key "x" and alt "m"; removing its alternate writes key "v" and an
        // empty alt, which clears the 'm' on loading.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("key", keyToText (binding.key));

        if (binding.alternateKey != 0)
            entry->setProperty ("alt", keyToText (binding.alternateKey));
        else if (def->second.alternateKey != 0)
            entry->setProperty ("alt", juce::String());   // the user removed the default alternate: keep that

        result->setProperty (actionId (action), juce::var (entry));
    }

    return holder;
}

void ShortcutStore::shortcutsFromJson (const juce::var& value)
{
    auto* object = value.getDynamicObject();

    if (object == nullptr)
        return;

    // Walks the known actions and not the file's members, so unknown ids are ignored and actions
    // without an entry keep their present keys.
    for (auto& [action, binding] : live)
    {
        const juce::Identifier id (actionId (action));

        if (! object->hasProperty (id))
            continue;

        const auto entry = object->getProperty (id);
        auto* entryObject = entry.getDynamicObject();

        if (entryObject == nullptr)
            continue;

        // A missing "key" reads as empty text, which clears the key.
        binding.key = keyFromText (entryObject->getProperty ("key").toString());

        // Unlike "key", a missing "alt" changes nothing: an entry for toolSelect with only key "x"
        // leaves 'h' as its alternate.
        if (entryObject->hasProperty ("alt"))
            binding.alternateKey = keyFromText (entryObject->getProperty ("alt").toString());
    }
}

juce::var ShortcutStore::modifiersToJson() const
{
    auto* result = new juce::DynamicObject();
    const juce::var holder (result);

    for (const auto& [action, binding] : modifiers)
        if (binding.modifier != binding.defaultModifier)
            result->setProperty (modifierActionId (action), modifierName (binding.modifier));

    return holder;
}

void ShortcutStore::modifiersFromJson (const juce::var& value)
{
    auto* object = value.getDynamicObject();

    if (object == nullptr)
        return;

    for (auto& [action, binding] : modifiers)
    {
        const juce::Identifier id (modifierActionId (action));

        // Text that names no modifier gives ctrl, even for addPitchPoints, whose default is alt.
        if (object->hasProperty (id))
            binding.modifier = parseModifier (object->getProperty (id).toString());
    }
}

ShortcutStore& shortcutStore()
{
    // The language guarantees that a static local is built once, even if several threads arrive
    // together. That covers construction only; the maps have no lock of their own.
    static ShortcutStore store;
    return store;
}

juce::var shortcutsToJson()                       { return shortcutStore().shortcutsToJson(); }
void shortcutsFromJson (const juce::var& value)   { shortcutStore().shortcutsFromJson (value); }
juce::var modifiersToJson()                       { return shortcutStore().modifiersToJson(); }
void modifiersFromJson (const juce::var& value)   { shortcutStore().modifiersFromJson (value); }

} // namespace vellumtone
