#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vellumtone
{

/** The trim control: a small dial with a 270-degree track, an accent value arc and a pointer,
    and one line under it that shows the caption, or the value while hovered or dragged.
    A double-click puts it back to resetValue. It paints itself entirely. */
class VoiceKnob : public juce::Slider
{
public:
    explicit VoiceKnob (juce::String caption);
    ~VoiceKnob() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    static constexpr float startAngle = 3.926991f;   // 7:30, radians clockwise from 12 o'clock
    static constexpr float endAngle = 8.63938f;      // 4:30

    juce::String caption;
    juce::String valueSuffix;
    juce::Colour arcColour { 0x00000000 };           // transparent: the accent
    double resetValue = 0.0;
    bool resetOnDoubleClick = false;
    bool centreOrigin = false;
    int decimals = 1;

    /** The dial's geometry for a component of this size (shared by paint and the tests). */
    struct Geometry
    {
        int dialSize;         // the dial's square side, in pixels
        int textHeight;       // the caption line under it
        int dialHeight;       // the area above the caption, in which the dial is centred
        float unit;           // one 36th of the dial: strokes and insets scale with it
        float dialX, dialY;   // top-left of the dial's square
        float centreX, centreY;
        float arcRadius;   // radius of the track and value arcs
        float scale;       // component height over the 50 px it was designed at
    };

    static Geometry geometryFor (int width, int height);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VoiceKnob)
};

} // namespace vellumtone
