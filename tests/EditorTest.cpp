// The editor painted in-process into images (no display needed), its layout, and what its
// controls do to the processor.

#include "TestBuses.h"
#include "editor/FxLnF.h"
#include "editor/ThemeRegistry.h"
#include "editor/VoiceKnob.h"
#include "editor/VoiceSendEditor.h"
#include "plugin/VoiceSendProcessor.h"
#include "settings/AppSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vellumtone
{
// The tests reach the editor's members through here. The controls and the status text come back as
// references, so they follow later changes and dangle once open() replaces the editor. The
// rectangles and the colour are copies, good for the moment they are read.
struct VoiceSendEditorTestAccess
{
    static juce::ComboBox& busBox (VoiceSendEditor& e)         { return e.busBox; }
    static juce::TextButton& sendButton (VoiceSendEditor& e)   { return e.sendButton; }
    static VoiceKnob& knob (VoiceSendEditor& e)                { return e.trimKnob; }
    static juce::Rectangle<float> meter (VoiceSendEditor& e)   { return e.meterBounds; }
    static juce::Rectangle<int> value (VoiceSendEditor& e)     { return e.valueBounds; }
    static const juce::String& status (VoiceSendEditor& e)     { return e.statusText; }
    static juce::Colour statusColour (VoiceSendEditor& e)      { return e.statusColour; }
};
}

using namespace vellumtone;
using namespace vellumtone::test;
using Access = VoiceSendEditorTestAccess;

namespace
{
    // Gives the colour a pixel should have when over covers it by alpha. Any alpha that over
    // carries is dropped, so alpha alone sets the mix: 0xFF22C55E at 0.16 on 0xFF07070C has green
    // 7 + 0.16 * (197 - 7), about 37.
    juce::Colour blend (juce::Colour over, float alpha, juce::Colour under)
    {
        return under.interpolatedWith (over.withAlpha (1.0f), alpha);
    }

    ::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int tolerance = 6)
    {
        // The distance is the largest difference in one colour channel, not a sum over the three.
        // Alpha is not compared, and a difference equal to the tolerance still passes, so
        // tolerance 0 asks for an exact match.
        const int d = std::max ({ std::abs ((int) actual.getRed() - (int) expected.getRed()),
                                  std::abs ((int) actual.getGreen() - (int) expected.getGreen()),
                                  std::abs ((int) actual.getBlue() - (int) expected.getBlue()) });
        if (d <= tolerance)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "got " << actual.toDisplayString (true) << ", expected "
                                             << expected.toDisplayString (true) << " (off by " << d << ")";
    }

    /** How many pixels in area are within tolerance of colour. */
    int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 12)
    {
        // Text is antialiased, so callers ask for a minimum number of close pixels instead of
        // checking a fixed one. The right and bottom edges of area are exclusive.
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (near (image.getPixelAt (x, y), colour, tolerance))
                    ++count;
        return count;
    }

    // The accent and the meter's green, 0xFF22C55E, differ in blue alone, by 94 - 52 = 42. A
    // tolerance of 42 or more would no longer tell them apart.
    const juce::Colour meterBackground (0xFF07070C);
    const juce::Colour accent (0xFF22C534);
}

// Member order matters: the processor is built from names.prefix, and the editor, declared last,
// is destroyed before the processor it was created from.
class Editor : public ::testing::Test
{
protected:
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    std::unique_ptr<VoiceSendEditor> editor;

    void SetUp() override { open(); }

    // Takes ownership of the raw pointer from createEditor(). The new editor is built before
    // reset() deletes the old one, so both exist for a moment, and references fetched from the old
    // editor are invalid afterwards.
    void open() { editor.reset (static_cast<VoiceSendEditor*> (processor.createEditor())); }

    // Paints the editor with its child components at its current size, without a window. It does
    // not call timerCallback(), so a test that expects a new status text has to call that first.
    juce::Image render()
    {
        juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g (image);
        editor->paintEntireComponent (g, true);
        return image;
    }

    /** Processes one mono block whose peak is exactly peak. */
    void feedPeak (float peak)
    {
        processor.prepareToPlay (48000.0, 64);
        juce::AudioBuffer<float> buffer (1, 64);
        // AudioBuffer does not zero its memory when constructed. Without this, a stray sample
        // could be louder than the one set below.
        buffer.clear();
        buffer.setSample (0, 10, peak);
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        // The tests compute pixel positions from the exact peak, so this confirms the premise. A
        // failing ASSERT here leaves feedPeak() but not the test that called it.
        ASSERT_EQ (processor.getLastPeak(), peak);
    }
};

TEST_F (Editor, BackgroundPanelAndTitle)
{
    const auto image = render();
    // Both points lie outside the panel, which is inset by 10 px, in opposite corners of the 320 x
    // 190 editor. The fill there is flat, so no tolerance is needed.
    EXPECT_TRUE (near (image.getPixelAt (3, 3), juce::Colour (0xFF0A0A10), 0));
    EXPECT_TRUE (near (image.getPixelAt (316, 186), juce::Colour (0xFF0A0A10), 0));

    // The panel's 0.8-wide outline sits on x = 10.5: 80 % of pixel column 10.
    EXPECT_TRUE (near (image.getPixelAt (10, 100), blend (juce::Colour (0xFF252530), 0.8f, juce::Colour (0xFF0A0A10)), 8));

    EXPECT_GT (countNear (image, { 20, 20, 180, 22 }, accent, 24), 20) << "the title is drawn in the accent";
    EXPECT_GT (countNear (image, { 220, 20, 80, 22 }, juce::Colour (0xFF555568), 24), 5) << "VOICE SEND";
}

struct MeterCase
{
    const char* name;
    // Linear amplitude, not decibels: 0.5 is about -6.02 dB.
    float peak;
    // Whether each zone, from the quietest to the loudest, is bright at its centre. A zone lit
    // only part of the way counts by that one point.
    bool zoneBright[4];
    const char* readoutColour;   // "value" or "dim"
};

class EditorMeter : public Editor, public ::testing::WithParamInterface<MeterCase> {};

TEST_P (EditorMeter, ZonesAndReadout)
{
    const auto& c = GetParam();

    // Silence feeds nothing at all, so that case shows a processor that has not yet run a block.
    if (c.peak > 0.0f)
        feedPeak (c.peak);

    const auto image = render();
    // The fixed columns below depend on these bounds. The bar is inset by 2 px, giving 154 px for
    // -60 to 0 dB, so x = 86 + 154 * (dB + 60) / 60; for -12 dB that is 86 + 154 * 0.8 = 209.
    ASSERT_EQ (Access::meter (*editor), juce::Rectangle<float> (84.0f, 105.0f, 158.0f, 12.0f));

    // Bar from x 86 to 240; zone centres at -39, -12, -4.5 and -1.5 dB.
    const int xs[] = { 140, 209, 228, 236 };
    const juce::uint32 colours[] = { 0xFF334155, 0xFF22C55E, 0xFFEAB308, 0xFFEF4444 };

    // Row 111 is the middle of the bar, which runs from y 105 to 117, so its top and bottom edges
    // do not affect the colour.
    for (int z = 0; z < 4; ++z)
        EXPECT_TRUE (near (image.getPixelAt (xs[z], 111), blend (juce::Colour (colours[z]), c.zoneBright[z] ? 0.85f : 0.16f, meterBackground)))
            << c.name << " zone " << z;

    // The readout's brightest pixel: the value's light grey, or the dim grey of "--".
    juce::Colour brightest (0xFF000000);
    const auto area = Access::value (*editor);
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y).getBrightness() > brightest.getBrightness())
                brightest = image.getPixelAt (x, y);

    // The conversion to std::string makes this compare the text; two const char pointers would be
    // compared by address.
    const bool value = std::string (c.readoutColour) == "value";

    if (value)
    {
        EXPECT_TRUE (near (brightest, juce::Colour (0xFFCBD5E1), 12)) << c.name;
    }
    else
    {
        // "--" is thin enough that no pixel is fully covered: the brightest one must lie on
        // the way from the panel to the dim grey, and the light grey must be nowhere.
        const juce::Colour dim (0xFF555568), panel (0xFF0D0D12);
        // Works out the coverage from red alone, then the check below tests all three channels
        // against it. Red 49 gives (49 - 13) / (85 - 13) = 0.5. A light grey pixel with red 203
        // gives about 2.6, which is limited to 1, and then fails because it is far brighter than
        // dim.
        const float alpha = (float) (brightest.getRed() - panel.getRed()) / (float) (dim.getRed() - panel.getRed());
        EXPECT_GT (alpha, 0.3f) << c.name << ": the readout shows something";
        EXPECT_TRUE (near (brightest, blend (dim, juce::jlimit (0.0f, 1.0f, alpha), panel), 8)) << c.name;
    }
}

// The values sit at the edges of the scale. 0.00001 is -100 dB, a real signal that must still look
// like silence. 0.5 falls just under the -6 dB zone boundary, so the third zone stays dim. 2.0 is
// about +6 dB, past the end of the bar, and must light the same zones as full scale.
INSTANTIATE_TEST_SUITE_P (Levels, EditorMeter,
                          ::testing::Values (MeterCase { "silence", 0.0f, { false, false, false, false }, "dim" },
                                             MeterCase {
                                                 "atTheFloor", 0.00001f, { false, false, false, false }, "dim" },
                                             MeterCase { "half", 0.5f, { true, true, false, false }, "value" },
                                             MeterCase { "fullScale", 1.0f, { true, true, true, true }, "value" },
                                             MeterCase { "over", 2.0f, { true, true, true, true }, "value" }),
                          [] (const auto& testParam) { return std::string (testParam.param.name); });

TEST_F (Editor, MeterZoneThatHoldsTheLevelIsLitOnlyUpToIt)
{
    // -30 dB as a linear peak is about 0.0316. No tick comes between feeding and rendering, so the
    // painting itself has to pick up the new level.
    feedPeak (std::pow (10.0f, -30.0f / 20.0f));
    const auto image = render();

    // x (-30 dB) = 86 + 154 * 0.5 = 163.
    EXPECT_TRUE (near (image.getPixelAt (150, 111), blend (juce::Colour (0xFF334155), 0.85f, meterBackground)));
    // The first zone ends at -18 dB, x = 86 + 154 * 0.7 = 193.8, so column 180 is inside it but
    // above the level at 163. Zones wholly above the level are painted faintly instead, as the
    // next check shows.
    EXPECT_TRUE (near (image.getPixelAt (180, 111), meterBackground)) << "the rest of the zone is left unpainted";
    EXPECT_TRUE (near (image.getPixelAt (209, 111), blend (juce::Colour (0xFF22C55E), 0.16f, meterBackground)));

    // At -6.02 dB the second zone ends bright just short of its top at x 224.6.
    feedPeak (0.5f);
    const auto half = render();
    EXPECT_TRUE (near (half.getPixelAt (223, 111), blend (juce::Colour (0xFF22C55E), 0.85f, meterBackground)));
}

TEST_F (Editor, StatusLineShowsStartingUntilTheFirstTickThenEachStatusInItsColour)
{
    EXPECT_EQ (Access::status (*editor), "Starting...");
    EXPECT_GT (countNear (render(), { 20, 150, 280, 20 }, juce::Colour (0xFF555568), 30), 10);

    // Heartbeat 0 counts as present for two polls: connected, in green.
    editor->timerCallback();
    EXPECT_EQ (Access::status (*editor), "Connected  -  0 Hz");
    EXPECT_GT (countNear (render(), { 20, 150, 280, 20 }, juce::Colour (0xFF22C55E), 30), 10);

    // With the tick above, these make three polls without a heartbeat change, one more than the
    // two that count as present.
    editor->timerCallback();
    editor->timerCallback();
    EXPECT_EQ (Access::status (*editor), "No Vellumtone on bus A");
    EXPECT_GT (countNear (render(), { 20, 150, 280, 20 }, juce::Colour (0xFFEAB308), 30), 10);

    // Another instance writes the same bus: red, naming the bus.
    {
        // A second writer on the same prefix and bus index shares the processor's segment. It is
        // destroyed before the tick, so the conflict must be recognised from what the two writes
        // left behind. Silent samples are enough for that.
        VoiceBus other { names.prefix };
        ASSERT_TRUE (other.open (0));
        const float x[4] = {};
        other.writeBlock (x, 4, 48000.0);
        processor.getVoiceBus().writeBlock (x, 4, 48000.0);
    }
    editor->timerCallback();
    EXPECT_EQ (Access::status (*editor), "Another Vellumtone Audio Send is sending on bus A - pick different buses");
    EXPECT_GT (countNear (render(), { 20, 150, 280, 20 }, juce::Colour (0xFFEF4444), 30), 10);

    // The synchronous notification runs the button's handler inside this call, so sendEnabled can
    // be checked on the next line without a message loop.
    Access::sendButton (*editor).setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (processor.sendEnabled.load());
    EXPECT_NE (Access::status (*editor), "Send paused") << "changes only at the next tick";
    editor->timerCallback();
    EXPECT_EQ (Access::status (*editor), "Send paused");
    EXPECT_EQ (Access::statusColour (*editor), juce::Colour (0xFF555568));
}

TEST_F (Editor, SendSwitchOutlineAndTintFollowItsState)
{
    // The switch is (132, 50, 84, 24); its outline is centred on x = 132.5.
    auto image = render();
    // A 1.5-wide line centred on 132.5 spans 131.75 to 133.25 and covers column 132 completely, so
    // the plain accent is expected. The 0.8-wide line of the off state covers 80 % of it, hence
    // the blend there.
    EXPECT_TRUE (near (image.getPixelAt (132, 62), accent, 10)) << "on: accent outline 1.5 wide";
    const auto tinted = image.getPixelAt (137, 62);
    // The untinted fill has equal red and green, while the accent has far more green than red, so
    // the gap between the two channels reveals the tint whatever its strength.
    EXPECT_GT ((int) tinted.getGreen(), (int) tinted.getRed() + 10) << "on: accent tint inside";

    Access::sendButton (*editor).setToggleState (false, juce::sendNotificationSync);
    image = render();
    EXPECT_TRUE (near (image.getPixelAt (132, 62), blend (juce::Colour (0xFF252530), 0.8f, juce::Colour (0xFF0F0F14)), 10))
        << "off: grey 0.8 outline";
    const auto plain = image.getPixelAt (137, 62);
    EXPECT_LT (std::abs ((int) plain.getGreen() - (int) plain.getRed()), 8) << "off: no tint";
    EXPECT_GT (countNear (image, { 132, 50, 84, 24 }, juce::Colour (0xFF555568), 30), 5) << "label dims when off";
}

TEST_F (Editor, KnobArcFollowsTheValueAndDimsWhenDisabled)
{
    // Knob (20, 86, 52, 50): dial centre (46, 104), arc radius 15.5; 12 o'clock is (46, 88).
    auto& knob = Access::knob (*editor);
    const juce::Colour track (0xFF1C1C26);

    // 12 o'clock lies partway along the track, so that one pixel shows the track at the minimum
    // and the value arc at the maximum.
    knob.setValue (-12.0, juce::sendNotificationSync);
    EXPECT_TRUE (near (render().getPixelAt (46, 88), track)) << "no value arc at the minimum";
    EXPECT_EQ (processor.gainDb.load(), -12.0f);

    knob.setValue (24.0, juce::sendNotificationSync);
    auto image = render();
    EXPECT_TRUE (near (image.getPixelAt (46, 88), accent)) << "full arc at +24 dB";
    // Near the end of the track (4:30 is 495 degrees): still accent.
    const float a = 8.5f;
    // 8.5 radians is about 487 degrees, 8 short of the end. The point rounds to pixel (58, 113),
    // which may be off the middle of the arc, so the tolerance is wide.
    EXPECT_TRUE (near (image.getPixelAt ((int) std::round (46 + 15.5f * std::sin (a)), (int) std::round (104 - 15.5f * std::cos (a))), accent, 40));

    knob.setEnabled (false);
    // The value is still 24, so the arc still reaches this pixel and just its strength changes:
    // green becomes 28 + 0.38 * (197 - 28), about 92.
    EXPECT_TRUE (near (render().getPixelAt (46, 88), blend (accent, 0.38f, track), 8)) << "38 % when disabled";
}

TEST_F (Editor, LayoutAtTheFixedSizeAndLarger)
{
    EXPECT_EQ (editor->getWidth(), 320);
    EXPECT_EQ (editor->getHeight(), 190);
    EXPECT_EQ (Access::busBox (*editor).getBounds(), juce::Rectangle<int> (20, 50, 104, 24));
    EXPECT_EQ (Access::sendButton (*editor).getBounds(), juce::Rectangle<int> (132, 50, 84, 24));
    EXPECT_EQ (Access::knob (*editor).getBounds(), juce::Rectangle<int> (20, 86, 52, 50));
    EXPECT_EQ (Access::value (*editor), juce::Rectangle<int> (248, 86, 52, 50));

    // Of the 80 px of extra width, all go to the meter, from 158 to 238, while the readout keeps
    // its size and moves right from 248 to 328. The extra height leaves both at the same y.
    editor->setSize (400, 260);
    EXPECT_EQ (Access::value (*editor), juce::Rectangle<int> (328, 86, 52, 50));
    EXPECT_EQ (Access::meter (*editor), juce::Rectangle<float> (84.0f, 105.0f, 238.0f, 12.0f));

    const auto image = render();
    EXPECT_TRUE (near (image.getPixelAt (389, 130), blend (juce::Colour (0xFF252530), 0.8f, juce::Colour (0xFF0A0A10)), 8))
        << "the panel stays 10 px inside the right edge";

    // The status line keeps to the last 20 px above the inner bottom (240).
    editor->timerCallback();
    EXPECT_GT (countNear (image, { 20, 220, 280, 20 }, juce::Colour (0xFF555568), 30), 10);

    editor->setSize (30, 30);   // smaller than the content: everything shrinks, nothing breaks
    render();
}

TEST (VoiceKnobGeometry, SizeFollowsHeightAndWidth)
{
    // In these rows the dial takes 72 % of the height, rounded down (36 of 50, 14 of 20), unless
    // the width is less, and is at least 12. The text gets the remaining height, and dialX centres
    // the dial: (52 - 36) / 2 = 8, or (10 - 12) / 2 = -1.
    const struct { int w, h, size, textH, dialH; float kx; } cases[] = {
        { 52, 50, 36, 14, 36, 8.0f },
        { 52, 20, 14, 6, 14, 19.0f },
        { 10, 50, 12, 38, 12, -1.0f },    // narrower than 12: the dial overhangs
        { 20, 50, 20, 30, 20, 0.0f },
        { 104, 100, 72, 28, 72, 16.0f },
    };

    for (const auto& c : cases)
    {
        const auto g = VoiceKnob::geometryFor (c.w, c.h);
        EXPECT_EQ (g.dialSize, c.size) << c.w << "x" << c.h;
        EXPECT_EQ (g.textHeight, c.textH) << c.w << "x" << c.h;
        EXPECT_EQ (g.dialHeight, c.dialH) << c.w << "x" << c.h;
        EXPECT_EQ (g.dialX, c.kx) << c.w << "x" << c.h;
    }
}

class EditorControls : public Editor
{
protected:
    // Builds an event for calling a mouse handler directly, with no real pointer and no modifiers
    // set. Both points are in c's own coordinates, and a drag's distance is the difference between
    // at and downAt.
    juce::MouseEvent eventOn (juce::Component& c, juce::Point<float> at, juce::Point<float> downAt, int clicks)
    {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        return juce::MouseEvent (source, at, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, juce::Time::getCurrentTime(),
                                 downAt, juce::Time::getCurrentTime(), clicks, false);
    }
};

TEST_F (EditorControls, DoubleClickResetsTheTrimAndTheProcessorFollows)
{
    auto& knob = Access::knob (*editor);
    knob.setValue (7.5, juce::sendNotificationSync);
    ASSERT_EQ (processor.gainDb.load(), 7.5f);

    knob.mouseDoubleClick (eventOn (knob, { 26.0f, 30.0f }, { 26.0f, 30.0f }, 2));
    EXPECT_EQ (knob.getValue(), 0.0);
    EXPECT_EQ (processor.gainDb.load(), 0.0f);
}

TEST_F (EditorControls, A180PixelDragCoversTheRangeInHalfDecibelSteps)
{
    auto& knob = Access::knob (*editor);
    // Starting at the minimum lets one upward drag cross the whole range: 36 dB over 180 px is 0.2
    // dB per pixel, so 90 px leads to -12 + 18 = 6.
    knob.setValue (-12.0, juce::sendNotificationSync);

    const juce::Point<float> start (26.0f, 40.0f);
    knob.mouseDown (eventOn (knob, start, start, 1));
    knob.mouseDrag (eventOn (knob, start.translated (0.0f, -90.0f), start, 1));
    EXPECT_EQ (knob.getValue(), 6.0) << "half the drag, half the range";
    // Measured from the same press point as the first drag, so this is 180 px in total and not 90
    // + 180.
    knob.mouseDrag (eventOn (knob, start.translated (0.0f, -180.0f), start, 1));
    knob.mouseUp (eventOn (knob, start.translated (0.0f, -180.0f), start, 1));
    EXPECT_EQ (knob.getValue(), 24.0);
    EXPECT_EQ (processor.gainDb.load(), 24.0f);

    // Steps of 0.5 are counted from -12: 15.3 / 0.5 = 30.6 rounds to 31 steps, which is 3.5.
    knob.setValue (3.3, juce::sendNotificationSync);
    EXPECT_EQ (knob.getValue(), 3.5);
    EXPECT_EQ (knob.getTextFromValue (knob.getValue()), "3.5 dB");
}

TEST_F (EditorControls, BusSelectorCallsSelectBus)
{
    auto& box = Access::busBox (*editor);
    // Item ids are the bus index plus one, because a ComboBox uses id 0 for no selection.
    // getItemText() takes a position from zero, so 7 is the eighth bus.
    EXPECT_EQ (box.getSelectedId(), 1);
    EXPECT_EQ (box.getItemText (7), "Bus H");

    box.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (processor.getBusIndex(), 2);

    // Choosing the mapped bus again does nothing: a reopen would re-initialise this segment.
    auto& header = processor.getVoiceBus().getSegment()->header;
    // A cleared magic makes the segment look uninitialised, so any reopen would set it up afresh
    // and wipe the 77, which serves as the marker.
    header.magic = 0;
    header.writeIndex = 77;
    // A ComboBox does not notify when the id it already shows is set again. Moving it silently to
    // another id first makes the next line a real change, while the processor stays on its bus.
    box.setSelectedId (1, juce::dontSendNotification);
    box.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (header.writeIndex, 77u);

    // Choosing it while it is closed reopens it.
    processor.getVoiceBus().close();
    box.setSelectedId (1, juce::dontSendNotification);
    box.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_TRUE (processor.getVoiceBus().isOpen());

    open();   // a new editor shows the processor's bus
    // Fetched again through Access because box refers to the editor that open() has just deleted.
    EXPECT_EQ (Access::busBox (*editor).getSelectedId(), 3);
}

TEST_F (EditorControls, ControlsStartFromTheProcessor)
{
    // The values are set on the processor directly and differ from the ones a new one starts with,
    // so the second editor can match them only by reading them. -3.5 lies on the knob's 0.5 dB
    // grid and survives unrounded.
    processor.sendEnabled = false;
    processor.gainDb = -3.5f;
    processor.selectBus (5);
    open();

    EXPECT_FALSE (Access::sendButton (*editor).getToggleState());
    // The label stays the same when sending is off; the toggle state and the dimmed colour carry
    // the difference.
    EXPECT_EQ (Access::sendButton (*editor).getButtonText(), "SENDING");
    EXPECT_EQ (Access::knob (*editor).getValue(), -3.5);
    EXPECT_EQ (Access::busBox (*editor).getSelectedId(), 6);
    EXPECT_EQ (processor.gainDb.load(), -3.5f) << "setting up the controls writes nothing back";
}

TEST (EditorFonts, ScaledFontFollowsTheInterfaceScale)
{
    EXPECT_FLOAT_EQ (scaledFont (10.0f, 150).getHeight(), 15.0f);
    EXPECT_FLOAT_EQ (scaledFont (10.0f, 100).getHeight(), 10.0f);
    EXPECT_FLOAT_EQ (scaledFont (10.0f, 200).getHeight(), 20.0f);

    // This program's settings file says uiScale 150 (see main), read once.
    EXPECT_EQ (effectiveUiScale(), 150);
    EXPECT_FLOAT_EQ (scaledFont (10.0f).getHeight(), 15.0f);
    EXPECT_EQ (scaledFont (10.0f).getTypefacePtr(), juraSemiBold());
    EXPECT_EQ (juraSemiBold()->getName(), "Jura");
}

TEST (EditorShared, TwoEditorsShareOneRegistryAndOneTypeface)
{
    // Separate prefixes keep the two processors off each other's buses. The editors are declared
    // after the processors, so they are destroyed first.
    ScopedBusNames namesA, namesB;
    VoiceSendProcessor a { namesA.prefix }, b { namesB.prefix };
    std::unique_ptr<juce::AudioProcessorEditor> editorA (a.createEditor()), editorB (b.createEditor());

    const auto* registry = &themeRegistry();
    EXPECT_EQ (&themeRegistry(), registry);
    EXPECT_EQ (registry->palettes.size(), 13u);
    EXPECT_EQ (registry->palettes[12].name, "Custom");
    EXPECT_EQ (registry->palettes[12].colours[2], 0xFF22C55Eu);
    EXPECT_EQ (registry->palettes[11].scalar, 0.3f);
    EXPECT_EQ (accentColour(), juce::Colour (0xFF22C534));
    // Compares addresses: both calls must return the same typeface object, not two equal ones.
    EXPECT_EQ (juraSemiBold().get(), juraSemiBold().get());
}

int main (int argc, char** argv)
{
    // Fonts read the interface scale from the shared settings: give this program its own.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vt_editor_test_" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    // The path below the config folder has to match where the settings are looked up; otherwise
    // the scale of 150 would not be found and the font tests would fail.
    folder.getChildFile ("Vellumtone").createDirectory();
    folder.getChildFile ("Vellumtone/settings.json").replaceWithText (R"({"sessionId": "editor-tests", "uiScale": 150})");
    ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);

    ::testing::InitGoogleTest (&argc, argv);
    // Declared outside the block so the result outlives JUCE, which shuts down at the closing
    // brace, before the settings folder is deleted.
    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    folder.deleteRecursively();
    return result;
}
