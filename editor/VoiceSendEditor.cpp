/*
 * Builds the plug-in window and connects its controls to the processor. The constructor sets each
 * control from the processor without notification; from then on the callbacks write changes back
 * through selectBus, sendEnabled and gainDb. A 50 ms timer polls linkMonitor, stores the status
 * text and colour and repaints, and that repaint also fetches the latest peak for the meter.
 * resized works out the meter and value rectangles that paint uses.
 */
#include "VoiceSendEditor.h"

#include "EditorColours.h"
#include "ThemeRegistry.h"
#include "plugin/VoiceSendProcessor.h"

#include <cmath>

namespace vellumtone
{
namespace
{
    // JUCE's ComboBox reports no change when the item picked from its menu is the one it
    // already shows, yet picking the current bus again is how a user retries a mapping that
    // failed. So each item reports that one case itself; real changes still arrive through
    // onChange (from the menu and from the keyboard), so every pick reaches selectBus once.
    struct RepickCallback final : juce::PopupMenu::CustomCallback
    {
        RepickCallback (juce::ComboBox& b, int id, std::function<void (int)> f)
            : box (&b), itemId (id), onRepick (std::move (f)) {}

        bool menuItemTriggered() override
        {
            // This runs before the box takes the new selection, so equal ids mean a repeat. With
            // bus B shown (id 2), picking B calls onRepick (2), while picking C is left to
            // onChange.
            if (box != nullptr && box->getSelectedId() == itemId)
                onRepick (itemId);

            return true;   // the box goes on to select the item as usual
        }

        // Turns null when the box is deleted. The box is a member of the editor that onRepick
        // captures, so the null check also keeps the callback from running on a deleted editor.
        juce::Component::SafePointer<juce::ComboBox> box;
        const int itemId;
        const std::function<void (int)> onRepick;
    };
} // namespace

VoiceSendEditor::VoiceSendEditor (VoiceSendProcessor& p)
    : juce::AudioProcessorEditor (p), sendProcessor (p)
{
    // Child components without a look-and-feel of their own use their parent's, so this one call
    // covers all the controls.
    setLookAndFeel (&lnf);

    for (int bus = 0; bus < kNumVoiceBuses; ++bus)
    {
        juce::PopupMenu::Item item (juce::String ("Bus ") + (char) ('A' + bus));
        // Ids start at 1 because a ComboBox uses 0 for "nothing selected": bus 0 is "Bus A" with
        // id 1.
        item.itemID = bus + 1;
        // The item holds the callback by reference count, so the plain new needs no matching
        // delete.
        item.customCallback = new RepickCallback (busBox, bus + 1, [this] (int id) { sendProcessor.selectBus (id - 1); });
        busBox.getRootMenu()->addItem (std::move (item));
    }

    // Selecting silently, and before onChange is set, means that opening the window doesn't call
    // selectBus.
    busBox.setSelectedId (sendProcessor.getBusIndex() + 1, juce::dontSendNotification);
    busBox.onChange = [this] { sendProcessor.selectBus (busBox.getSelectedId() - 1); };
    addAndMakeVisible (busBox);

    sendButton.setButtonText ("SENDING");
    sendButton.setClickingTogglesState (true);
    sendButton.setToggleState (sendProcessor.sendEnabled.load(), juce::dontSendNotification);
    // The button has already flipped its toggle state when onClick runs, so this stores the new
    // state.
    sendButton.onClick = [this] { sendProcessor.sendEnabled.store (sendButton.getToggleState()); };
    addAndMakeVisible (sendButton);

    // The range must come before setValue, which would otherwise limit the stored gain to the
    // slider's default range. Its 72 steps of 0.5 over a 180-pixel drag make 2.5 pixels a step.
    trimKnob.setRange (-12.0, 24.0, 0.5);
    trimKnob.setValue (sendProcessor.gainDb.load(), juce::dontSendNotification);
    trimKnob.setTextValueSuffix (" dB");
    trimKnob.resetValue = 0.0;
    trimKnob.resetOnDoubleClick = true;
    trimKnob.setTooltip ("Trim on the SENT copy only - your track is untouched.\n"
                         "Raise it if the receiving Vellumtone reads too quiet.");
    trimKnob.onValueChange = [this] { sendProcessor.gainDb.store ((float) trimKnob.getValue()); };
    addAndMakeVisible (trimKnob);

    // setSize calls resized at once, so it comes after the controls are set up.
    setSize (320, 190);
    startTimer (50);
}

VoiceSendEditor::~VoiceSendEditor()
{
    // No child may still point at lnf while the members go.
    setLookAndFeel (nullptr);
}

void VoiceSendEditor::resized()
{
    // Each removeFrom call cuts a strip off what is left, so the order of the calls is the layout.
    // At 320 by 190 the content is 280 by 150 from (20, 20), the button row starts at y = 50 and
    // the knob row at y = 86. The meter gets what remains between knob and value: x = 84, 158
    // wide, centred in the row at y = 105.
    auto area = getLocalBounds().reduced (20);
    area.removeFromTop (30);

    auto row = area.removeFromTop (24);
    busBox.setBounds (row.removeFromLeft (104));
    row.removeFromLeft (8);
    sendButton.setBounds (row.removeFromLeft (84));

    area.removeFromTop (12);

    auto knobRow = area.removeFromTop (50);
    trimKnob.setBounds (knobRow.removeFromLeft (52));
    knobRow.removeFromLeft (12);
    valueBounds = knobRow.removeFromRight (52);
    knobRow.removeFromRight (6);

    meterBounds = knobRow.toFloat()
                      .withHeight (12.0f)
                      .withY ((float) (knobRow.getY() + (knobRow.getHeight() - 12) / 2));
}

void VoiceSendEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (EditorColours::panelBottom));
    drawPanel (g, getLocalBounds().reduced (10).toFloat(), false, false, juce::Colours::transparentBlack);

    const auto inner = getLocalBounds().reduced (20);
    const auto title = juce::Rectangle<int> (inner.getX(), inner.getY(), inner.getWidth(), juce::jmin (22, inner.getHeight())).toFloat();

    g.setFont (scaledFont (13.0f));
    g.setColour (accentColour());
    g.drawText ("Vellumtone Audio Send", title, juce::Justification::centredLeft, true);

    g.setFont (scaledFont (9.0f));
    g.setColour (juce::Colour (EditorColours::dimText));
    g.drawText ("VOICE SEND", title, juce::Justification::centredRight, true);

    const float peak = sendProcessor.getLastPeak();
    // The threshold keeps zero away from log10, which would give minus infinity. A peak of 0.5
    // reads about -6 dB; silence is -100.
    const float levelDb = peak > 0.00001f ? juce::jmax (-100.0f, 20.0f * std::log10 (peak)) : -100.0f;
    paintMeter (g, levelDb);

    g.setFont (scaledFont (9.5f));

    // Just above the -100 floor, so silence shows dashes instead of a number.
    if (levelDb > -99.0f)
    {
        g.setColour (juce::Colour (EditorColours::text));
        g.drawText (juce::String (juce::roundToInt (levelDb)) + " dB", valueBounds, juce::Justification::centredRight, true);
    }
    else
    {
        g.setColour (juce::Colour (EditorColours::dimText));
        g.drawText ("--", valueBounds, juce::Justification::centredRight, true);
    }

    const int statusH = juce::jmin (20, inner.getHeight());
    g.setFont (scaledFont (10.0f));
    g.setColour (statusColour);
    g.drawText (statusText, juce::Rectangle<int> (inner.getX(), inner.getBottom() - statusH, inner.getWidth(), statusH),
                juce::Justification::centredLeft, true);
}

void VoiceSendEditor::paintMeter (juce::Graphics& g, float levelDb) const
{
    const auto m = meterBounds.reduced (0.5f);
    g.setColour (juce::Colour (0xFF07070C));
    g.fillRoundedRectangle (m, 2.0f);
    g.setColour (juce::Colour (EditorColours::outline));
    g.drawRoundedRectangle (m, 2.0f, 0.8f);

    const float ix = meterBounds.getX() + 2.0f, iy = meterBounds.getY() + 2.5f;
    const float iw = juce::jmax (meterBounds.getWidth() - 4.0f, 0.0f), ih = juce::jmax (meterBounds.getHeight() - 5.0f, 0.0f);
    // Maps -60 to 0 dB linearly onto the bar and clamps levels outside it: -18 dB lies at 70 % of
    // the width.
    auto xOf = [&] (float db) { return ix + iw * juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f); };

    struct Zone { float low, high; juce::uint32 colour; };
    const Zone zones[] = { { -60.0f, -18.0f, 0xFF334155 }, { -18.0f, -6.0f, 0xFF22C55E },
                           { -6.0f, -3.0f, 0xFFEAB308 }, { -3.0f, 0.0f, 0xFFEF4444 } };

    for (const auto& zone : zones)
    {
        const bool lit = levelDb >= zone.low;
        const float start = xOf (zone.low);
        // A lit zone is drawn only up to the level, an unlit one in full but faint. At -12 dB the
        // first zone is full, the second runs from 70 % to 80 % of the width, and the last two are
        // faint.
        const float end = lit ? juce::jmin (xOf (levelDb), xOf (zone.high)) : xOf (zone.high);

        // A level exactly on a zone's lower bound lights it with zero width, so there is nothing
        // to fill.
        if (end > start)
        {
            g.setColour (juce::Colour (zone.colour).withAlpha (lit ? 0.85f : 0.16f));
            g.fillRect (juce::Rectangle<float> (start, iy, end - start, ih));
        }
    }
}

void VoiceSendEditor::timerCallback()
{
    const auto status = linkMonitor.poll (sendProcessor);
    statusText = status.text;
    statusColour = juce::Colour (status.colour);
    // Repaints even when the status is unchanged, because paint is where the peak is read.
    repaint();
}

} // namespace vellumtone
