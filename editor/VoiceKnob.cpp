/*
 * Sets up a JUCE rotary slider and paints it as a dial with a line of text below. The slider base
 * class keeps the value, the range and the drag handling; paint turns the value into an angle and
 * takes its sizes from geometryFor, which depends on nothing but width and height. Entering and
 * leaving with the mouse repaints, because hovering changes both colours and text. The public
 * fields are read when painting or on a double-click, so assigning one doesn't repaint by itself.
 */
#include "VoiceKnob.h"

#include "EditorColours.h"
#include "FxLnF.h"
#include "ThemeRegistry.h"
#include "settings/AppSettings.h"

#include <cmath>

namespace vellumtone
{

VoiceKnob::VoiceKnob (juce::String captionText) : caption (std::move (captionText))
{
    setSliderStyle (juce::Slider::RotaryVerticalDrag);
    setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    // The last argument makes a drag stop at the ends of the track instead of jumping from one to
    // the other.
    setRotaryParameters (startAngle, endAngle, true);
    setVelocityBasedMode (false);
    setMouseDragSensitivity (180);   // a 180-pixel drag covers the whole range
}

VoiceKnob::~VoiceKnob() = default;

void VoiceKnob::mouseEnter (const juce::MouseEvent& e)
{
    juce::Slider::mouseEnter (e);
    repaint();
}

void VoiceKnob::mouseExit (const juce::MouseEvent& e)
{
    juce::Slider::mouseExit (e);
    repaint();
}

void VoiceKnob::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (resetOnDoubleClick)
    {
        // The synchronous notification means onValueChange has run by the time this returns. The
        // early return keeps the base class from handling the same double-click.
        setValue (resetValue, juce::sendNotificationSync);
        return;
    }

    if (isEnabled())
        juce::Slider::mouseDoubleClick (e);
}

VoiceKnob::Geometry VoiceKnob::geometryFor (int width, int height)
{
    Geometry g {};
    g.scale = (float) height / 50.0f;
    const int d = (int) std::round (g.scale * 36.0f);
    // A 52 by 50 component gets a 36 px dial at x = 8, a 14 px text line and an arc radius of
    // 15.5. The floor of 12 is applied last, so it wins over a narrower width and keeps unit above
    // zero.
    g.dialSize = juce::jmax (12, juce::jmin (d, width));
    g.unit = (float) g.dialSize / 36.0f;
    g.textHeight = juce::jmin (height, juce::jmax (0, height - g.dialSize));
    g.dialHeight = height - g.textHeight;
    g.dialX = (float) ((width - g.dialSize) / 2);
    g.dialY = (float) ((g.dialHeight - g.dialSize) / 2);
    g.centreX = g.dialX + (float) g.dialSize / 2.0f;
    g.centreY = g.dialY + (float) g.dialSize / 2.0f;
    g.arcRadius = (float) g.dialSize / 2.0f - 2.5f * g.unit;
    return g;
}

void VoiceKnob::paint (juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    const auto geo = geometryFor (W, H);
    const float u = geo.unit, size = (float) geo.dialSize;

    const auto minimum = getMinimum(), maximum = getMaximum();
    // An empty range puts the pointer at the start instead of dividing by zero.
    const double p = maximum > minimum ? (getValue() - minimum) / (maximum - minimum) : 0.0;
    // 4.7123895 is 270 degrees in radians, the span from startAngle to endAngle. In a range of -12
    // to 24, the value 0 lies a third of the way along and points to 10:30.
    const float angle = startAngle + (float) p * 4.7123895f;

    bool hover = isMouseOverOrDragging (false);
    float dim = 1.0f;

    if (! isEnabled())
    {
        // A disabled knob shows its caption even under the mouse, and dim fades its ring, value
        // arc and pointer.
        hover = false;
        dim = 0.38f;
    }

    // Body and ring.
    const juce::Rectangle<float> body (geo.dialX + 4.0f * u, geo.dialY + 4.0f * u, juce::jmax (size - 8.0f * u, 0.0f),
                                       juce::jmax (size - 8.0f * u, 0.0f));
    g.setGradientFill (juce::ColourGradient (
        juce::Colour (hover ? EditorColours::panelTopHover : EditorColours::panelTop), geo.dialX, geo.dialY,
        juce::Colour (hover ? EditorColours::panelBottomHover : EditorColours::panelBottom), geo.dialX,
        geo.dialY + size, false));
    g.fillEllipse (body);

    const auto ringColour = juce::Colour (hover ? EditorColours::outlineHover : EditorColours::outline);
    g.setColour (ringColour.withAlpha (ringColour.getFloatAlpha() * dim));
    g.drawEllipse (body, juce::jmax (0.8f * u, 0.8f));

    // Track, then the value arc over it.
    const juce::PathStrokeType arcStroke (juce::jmax (2.5f * u, 2.5f), juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    juce::Path track;
    track.addCentredArc (geo.centreX, geo.centreY, geo.arcRadius, geo.arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (juce::Colour (0xFF1C1C26));
    g.strokePath (track, arcStroke);

    const auto arc = arcColour.getAlpha() != 0 ? arcColour : accentColour();
    // 6.283186 is a full turn, so 12 o'clock, halfway between startAngle and endAngle. The value
    // may then lie on either side of it, which is why the arc's ends are put in order below.
    const float from = centreOrigin ? 6.283186f : startAngle;

    if (std::abs (angle - from) > 0.001f)
    {
        juce::Path value;
        value.addCentredArc (geo.centreX, geo.centreY, geo.arcRadius, geo.arcRadius, 0.0f, juce::jmin (angle, from),
                             juce::jmax (angle, from), true);
        g.setColour (arc.withAlpha (arc.getFloatAlpha() * dim));
        g.strokePath (value, arcStroke);
    }

    // Pointer.
    const auto pointerColour = juce::Colour (hover ? 0xFFFFFFFF : EditorColours::text);
    g.setColour (pointerColour.withAlpha (pointerColour.getFloatAlpha() * dim));
    // Angles run clockwise from 12 o'clock and y grows downwards, hence plus sine for x and minus
    // cosine for y.
    const float sinA = std::sin (angle), cosA = std::cos (angle);
    g.drawLine (juce::Line<float> (
                    geo.centreX + (geo.arcRadius - 7.0f * u) * sinA, geo.centreY - (geo.arcRadius - 7.0f * u) * cosA,
                    geo.centreX + (geo.arcRadius - 2.0f * u) * sinA, geo.centreY - (geo.arcRadius - 2.0f * u) * cosA),
                juce::jmax (1.6f * u, 1.6f));

    // The line under the dial: 9 px for a 50 px knob at any interface scale.
    const float f = juce::jmax ((float) effectiveUiScale() / 100.0f, 0.01f);
    g.setFont (scaledFont (juce::jmax (9.0f * geo.scale / f, 7.0f)));

    juce::String text;

    if (hover)
    {
        g.setColour (arc);
        text = getTextFromValue (getValue());

        if (text.isEmpty())
            text = juce::String (getValue(), decimals);

        // getTextFromValue already includes a suffix set with setTextValueSuffix, so a knob that
        // sets valueSuffix too would show both.
        if (valueSuffix.isNotEmpty())
            text += valueSuffix;
    }
    else
    {
        g.setColour (juce::Colour (EditorColours::dimText));
        text = caption;
    }

    g.drawFittedText (text, juce::Rectangle<int> (0, geo.dialHeight, W, geo.textHeight), juce::Justification::centred,
                      1, 0.65f);
}

} // namespace vellumtone
