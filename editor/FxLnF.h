#pragma once

// The editor's one dark style: rounded panels with a faint gradient and a top highlight, and
// an outline that turns into the accent when a control is on. All text the plug-in draws
// itself is Jura SemiBold, scaled by the user's interface scale.

#include <juce_gui_basics/juce_gui_basics.h>

namespace vellumtone
{

struct FxLnF : public juce::LookAndFeel_V4
{
    FxLnF();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
};

/** The panel behind the editor and its controls; a transparent outline means the accent. */
void drawPanel (juce::Graphics& g, juce::Rectangle<float> area, bool lit, bool hover, juce::Colour outline);

/** Jura SemiBold at height (as at 100 %) times the interface scale of the shared settings. */
juce::Font scaledFont (float height);

/** The same at a given scale in percent, for callers that already know it. */
juce::Font scaledFont (float height, int scalePercent);

/** The process's one typeface, made from the font file embedded in the plug-in. */
juce::Typeface::Ptr juraSemiBold();

} // namespace vellumtone
