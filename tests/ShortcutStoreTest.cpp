/*
 * Checks how key and modifier settings move between a ShortcutStore and its JSON. A new store
 * starts at its catalogue's defaults; reading JSON changes the entries it recognises, and writing
 * gives back just those that differ from the defaults, in catalogue order. The table tests feed
 * one JSON value into a fresh store and compare the written text exactly, so order and spacing
 * count too. The last test looks at the store shared by the whole process.
 */
#include "settings/ShortcutStore.h"

#include <gtest/gtest.h>

using namespace vellumtone;

namespace
{
    juce::var parse (const char* json) { return juce::JSON::parse (juce::String (json)); }
    juce::String text (const juce::var& v) { return juce::JSON::toString (v, true, 15); }
}

TEST (ShortcutCatalogue, HoldsEveryActionAtItsDefaults)
{
    ShortcutStore store;
    ASSERT_EQ (store.live.size(), 19u);
    // openLFODialog has an id and a name, but no live entry that a key could be set on.
    EXPECT_EQ (store.live.count (openLFODialog), 0u);

    const auto& pencil = store.live.at (toolPencil);
    EXPECT_EQ (pencil.key, 'v');
    EXPECT_EQ (pencil.alternateKey, 'm');
    EXPECT_FALSE (pencil.flag);
    EXPECT_EQ (pencil.label, "Pencil");
    EXPECT_EQ (pencil.group, "Tools");
    EXPECT_EQ (store.live.at (toolPerform).key, 0);
    EXPECT_EQ (store.live.at (toggleHelp).key, '/');
    EXPECT_EQ (store.live.at (toggleHelp).alternateKey, '?');
    EXPECT_EQ (store.live.at (toggleOscilloscope).label, "Visualizer");
    EXPECT_EQ (store.live.at (zoomToFit).group, "View");

    EXPECT_EQ (store.modifiers.at (highlightSelect).modifier, ctrl);
    EXPECT_EQ (store.modifiers.at (addPitchPoints).modifier, alt);
    EXPECT_EQ (store.modifiers.at (addPitchPoints).description, "Click on note to place pitch point");

    EXPECT_EQ (text (store.shortcutsToJson()), "{}");
    EXPECT_EQ (text (store.modifiersToJson()), "{}");
}

TEST (ShortcutNames, IdsAndModifierTexts)
{
    EXPECT_EQ (actionId (0), "toolPencil");
    EXPECT_EQ (actionId (18), "toggleHelp");
    EXPECT_EQ (actionId (19), "openLFODialog");
    EXPECT_EQ (actionId (20), "unknown");
    EXPECT_EQ (actionId (-1), "unknown");
    EXPECT_EQ (modifierActionId (1), "addPitchPoints");
    EXPECT_EQ (modifierActionId (2), "unknown");

    // Values with no modifier of their own, here 4 and -1, fall back to ctrl.
    const std::pair<int, const char*> names[] = { { 0, "ctrl" }, { 1, "alt" }, { 2, "shift" }, { 3, "rawctrl" }, { 4, "ctrl" }, { -1, "ctrl" } };
    for (auto [value, name] : names)
        EXPECT_EQ (modifierName (value), name) << value;

    // The match is exact: another case or a trailing blank makes the text unknown, and unknown or
    // empty text gives ctrl.
    const std::pair<const char*, int> parsed[] = { { "alt", 1 }, { "shift", 2 }, { "rawctrl", 3 }, { "ctrl", 0 },
                                                   { "", 0 }, { "Alt", 0 }, { "SHIFT", 0 }, { "alt ", 0 } };
    for (auto [t, value] : parsed)
        EXPECT_EQ (parseModifier (t), value) << t;
}

TEST (ShortcutKeys, TextForm)
{
    // Only the first character counts, and only ASCII letters are lowered: "ctrl+k" gives 'c',
    // while Ä stays 0xC4 instead of becoming 0xE4.
    const std::pair<const char*, int> cases[] = { { "", 0 }, { "X", 'x' }, { "x", 'x' }, { "ctrl+k", 'c' }, { "?", '?' },
                                                  { "5", '5' }, { "\xc3\x84", 0xC4 } /* Ä is not ASCII: unchanged */ };

    for (auto [t, key] : cases)
        EXPECT_EQ (keyFromText (juce::String::fromUTF8 (t)), key) << t;

    EXPECT_EQ (keyToText (0), "");
    EXPECT_EQ (keyToText ('q'), "q");
}

struct ShortcutCase
{
    const char* name;
    const char* shortcuts;     // the "shortcuts" value read
    const char* expectedJson;  // what the store writes back
};

class ShortcutRoundTrip : public ::testing::TestWithParam<ShortcutCase> {};

TEST_P (ShortcutRoundTrip, ReadsAndWritesBack)
{
    ShortcutStore store;
    store.shortcutsFromJson (parse (GetParam().shortcuts));
    EXPECT_EQ (text (store.shortcutsToJson()), GetParam().expectedJson);
}

// A missing "key" and a missing "alt" are read differently: toolStamp's empty object clears its
// key, while toolPencil with just a key keeps its default alternate m. One changed field is enough
// to write the alternate too, so toolPencil comes back as x and m. "ctrl+k" gives c, which is
// already toolCut's default and so is left out, but is new for toolBrush and stays. toolSelect
// writes its empty alternate, since without it the next read would bring the default back.
INSTANTIATE_TEST_SUITE_P (
    Cases, ShortcutRoundTrip,
    ::testing::Values (
        ShortcutCase { "upperCaseKeyKeepsDefaultAlternate", R"({"toolPencil": {"key": "X"}})",
                       R"({"toolPencil": {"key": "x", "alt": "m"}})" },
        ShortcutCase { "onlyFirstCharacterCounts", R"({"toolCut": {"key": "ctrl+k"}})", "{}" },
        ShortcutCase { "firstCharacterOfAnotherKey", R"({"toolBrush": {"key": "ctrl+k"}})",
                       R"({"toolBrush": {"key": "c"}})" },
        ShortcutCase { "missingKeyClearsIt", R"({"toolStamp": {}})", R"({"toolStamp": {"key": ""}})" },
        ShortcutCase { "repeatOfCatalogueIsLeftOut", R"({"toolBrush": {"key": "B"}})", "{}" },
        ShortcutCase { "keyForAnActionWithoutDefault", R"({"toolPerform": {"key": "q"}})",
                       R"({"toolPerform": {"key": "q"}})" },
        ShortcutCase { "alternateAdded", R"({"quickLFO": {"key": "l", "alt": "L"}})",
                       R"({"quickLFO": {"key": "l", "alt": "l"}})" },
        ShortcutCase { "removedDefaultAlternateIsKept", R"({"toolSelect": {"key": "e", "alt": ""}})",
                       R"({"toolSelect": {"key": "e", "alt": ""}})" },
        ShortcutCase { "numberKeyReadAsText", R"({"chop": {"key": 7}})", R"({"chop": {"key": "7"}})" },
        ShortcutCase { "catalogueOrderNotFileOrder", R"({"toggleHelp": {"key": "h"}, "toolPoint": {"key": "i"}})",
                       R"({"toolPoint": {"key": "i"}, "toggleHelp": {"key": "h", "alt": "?"}})" },
        ShortcutCase { "unknownNamesIgnored",
                       R"({"openLFODialog": {"key": "a"}, "unknown": {"key": "b"}, "toolpencil": {"key": "c"}})",
                       "{}" },
        ShortcutCase { "entriesOfWrongShapeIgnored", R"({"toolPencil": "x", "toolPoint": 5, "toolCut": ["k"]})", "{}" },
        ShortcutCase { "stringValueIgnored", R"("toolPencil")", "{}" },
        ShortcutCase { "numberValueIgnored", "42", "{}" },
        ShortcutCase { "arrayValueIgnored", R"([{"toolPencil": {"key": "x"}}])", "{}" }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

// v is the pencil's default key, so the removed alternate is the one difference that keeps the
// entry in the JSON. If the empty "alt" were dropped on writing, the second store would be back at
// m.
TEST (ShortcutRoundTrip, RemovedDefaultAlternateSurvivesASecondRead)
{
    ShortcutStore first;
    first.shortcutsFromJson (parse (R"({"toolPencil": {"key": "v", "alt": ""}})"));
    EXPECT_EQ (first.live.at (toolPencil).alternateKey, 0);

    ShortcutStore second;
    second.shortcutsFromJson (first.shortcutsToJson());
    EXPECT_EQ (second.live.at (toolPencil).alternateKey, 0);
    EXPECT_EQ (second.live.at (toolPencil).key, 'v');
}

// highlight and pitch are the values expected after the read. Both are given even when the JSON
// names one gesture, so a change that spills onto the other shows.
struct ModifierCase
{
    const char* name;
    const char* modifiers;
    int highlight, pitch;
    const char* expectedJson;
};

class ModifierRoundTrip : public ::testing::TestWithParam<ModifierCase> {};

TEST_P (ModifierRoundTrip, ReadsAndWritesBack)
{
    const auto& c = GetParam();
    ShortcutStore store;
    store.modifiersFromJson (parse (c.modifiers));
    EXPECT_EQ (store.modifiers.at (highlightSelect).modifier, c.highlight);
    EXPECT_EQ (store.modifiers.at (addPitchPoints).modifier, c.pitch);
    EXPECT_EQ (text (store.modifiersToJson()), c.expectedJson);
}

// ctrl is left out for highlightSelect but written for addPitchPoints, whose default is alt. The
// number 2 is shift's own value, yet it is read as the text "2", matches no name and so becomes
// ctrl.
INSTANTIATE_TEST_SUITE_P (
    Cases, ModifierRoundTrip,
    ::testing::Values (
        ModifierCase { "shift", R"({"highlightSelect": "shift"})", shift, alt, R"({"highlightSelect": "shift"})" },
        ModifierCase { "capitalShiftIsCtrl", R"({"highlightSelect": "Shift"})", ctrl, alt, "{}" },
        ModifierCase { "capitalCtrlIsCtrl", R"({"highlightSelect": "CTRL"})", ctrl, alt, "{}" },
        ModifierCase { "ctrlIsTheDefault", R"({"highlightSelect": "ctrl"})", ctrl, alt, "{}" },
        ModifierCase { "ctrlDiffersForPitchPoints", R"({"addPitchPoints": "ctrl"})", ctrl, ctrl,
                       R"({"addPitchPoints": "ctrl"})" },
        ModifierCase { "rawctrl", R"({"addPitchPoints": "rawctrl", "highlightSelect": "alt"})", alt, rawctrl,
                       R"({"highlightSelect": "alt", "addPitchPoints": "rawctrl"})" },
        ModifierCase { "numberReadAsText", R"({"addPitchPoints": 2})", ctrl, ctrl, R"({"addPitchPoints": "ctrl"})" },
        ModifierCase { "unknownGestureIgnored", R"({"dragCopy": "shift"})", ctrl, alt, "{}" },
        ModifierCase { "notAnObject", R"(["shift"])", ctrl, alt, "{}" }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

// The other tests here build stores of their own, so the shared one must still be at its defaults.
// A test that changed it earlier in the same process would make the second check fail.
TEST (ProcessShortcutStore, IsOneObject)
{
    EXPECT_EQ (&shortcutStore(), &shortcutStore());
    EXPECT_EQ (text (shortcutsToJson()), "{}");
}
