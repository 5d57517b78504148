#include "VoiceKnob.h"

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
        setValue (resetValue, juce::sendNotificationSync);
        return;
    }

    if (isEnabled())
        juce::Slider::mouseDoubleClick (e);
}

VoiceKnob::Geometry VoiceKnob::geometryFor (int width, int height)
{
    Geometry g {};
    g.s = (float) height / 50.0f;
    const int d = (int) std::round (g.s * 36.0f);
    g.size = juce::jmax (12, juce::jmin (d, width));
    g.u = (float) g.size / 36.0f;
    g.textH = juce::jmin (height, juce::jmax (0, height - g.size));
    g.dialH = height - g.textH;
    g.kx = (float) ((width - g.size) / 2);
    g.ky = (float) ((g.dialH - g.size) / 2);
    g.cx = g.kx + (float) g.size / 2.0f;
    g.cy = g.ky + (float) g.size / 2.0f;
    g.r = (float) g.size / 2.0f - 2.5f * g.u;
    return g;
}

void VoiceKnob::paint (juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    const auto geo = geometryFor (W, H);
    const float u = geo.u, size = (float) geo.size;

    const auto minimum = getMinimum(), maximum = getMaximum();
    const double p = maximum > minimum ? (getValue() - minimum) / (maximum - minimum) : 0.0;
    const float angle = startAngle + (float) p * 4.7123895f;

    bool hover = isMouseOverOrDragging (false);
    float dim = 1.0f;

    if (! isEnabled())
    {
        hover = false;
        dim = 0.38f;
    }

    // Body and ring.
    const juce::Rectangle<float> body (geo.kx + 4.0f * u, geo.ky + 4.0f * u,
                                       juce::jmax (size - 8.0f * u, 0.0f), juce::jmax (size - 8.0f * u, 0.0f));
    g.setGradientFill (juce::ColourGradient (juce::Colour (hover ? 0xFF141420 : 0xFF0F0F14), geo.kx, geo.ky,
                                             juce::Colour (hover ? 0xFF0F0F18 : 0xFF0A0A10), geo.kx, geo.ky + size, false));
    g.fillEllipse (body);

    const auto ringColour = juce::Colour (hover ? 0xFF3A3A48 : 0xFF252530);
    g.setColour (ringColour.withAlpha (ringColour.getFloatAlpha() * dim));
    g.drawEllipse (body, juce::jmax (0.8f * u, 0.8f));

    // Track, then the value arc over it.
    const juce::PathStrokeType arcStroke (juce::jmax (2.5f * u, 2.5f), juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    juce::Path track;
    track.addCentredArc (geo.cx, geo.cy, geo.r, geo.r, 0.0f, startAngle, endAngle, true);
    g.setColour (juce::Colour (0xFF1C1C26));
    g.strokePath (track, arcStroke);

    const auto arc = arcColour.getAlpha() != 0 ? arcColour : accentColour();
    const float from = centreOrigin ? 6.283186f : startAngle;

    if (std::abs (angle - from) > 0.001f)
    {
        juce::Path value;
        value.addCentredArc (geo.cx, geo.cy, geo.r, geo.r, 0.0f, juce::jmin (angle, from), juce::jmax (angle, from), true);
        g.setColour (arc.withAlpha (arc.getFloatAlpha() * dim));
        g.strokePath (value, arcStroke);
    }

    // Pointer.
    const auto pointerColour = juce::Colour (hover ? 0xFFFFFFFF : 0xFFCBD5E1);
    g.setColour (pointerColour.withAlpha (pointerColour.getFloatAlpha() * dim));
    const float sinA = std::sin (angle), cosA = std::cos (angle);
    g.drawLine (juce::Line<float> (geo.cx + (geo.r - 7.0f * u) * sinA, geo.cy - (geo.r - 7.0f * u) * cosA,
                                   geo.cx + (geo.r - 2.0f * u) * sinA, geo.cy - (geo.r - 2.0f * u) * cosA),
                juce::jmax (1.6f * u, 1.6f));

    // The line under the dial: 9 px for a 50 px knob at any interface scale.
    const float f = juce::jmax ((float) effectiveUiScale() / 100.0f, 0.01f);
    g.setFont (scaledFont (juce::jmax (9.0f * geo.s / f, 7.0f)));

    juce::String text;

    if (hover)
    {
        g.setColour (arc);
        text = getTextFromValue (getValue());

        if (text.isEmpty())
            text = juce::String (getValue(), decimals);

        if (valueSuffix.isNotEmpty())
            text += valueSuffix;
    }
    else
    {
        g.setColour (juce::Colour (0xFF555568));
        text = caption;
    }

    g.drawFittedText (text, juce::Rectangle<int> (0, geo.dialH, W, geo.textH), juce::Justification::centred, 1, 0.65f);
}

} // namespace vellumtone
