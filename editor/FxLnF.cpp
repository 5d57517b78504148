/*
 * Draws the editor's panels, buttons and combo boxes and makes the font for their text. The button
 * and combo box backgrounds start with drawPanel, which lays down gradient, highlight and outline,
 * and then add their own details on top. Fonts come from scaledFont, which multiplies the caller's
 * height by the interface scale and a platform factor. The typeface and the Windows factor are
 * function-local statics, made on first use and kept from then on.
 */
#include "FxLnF.h"

#include "EditorColours.h"
#include "FontMetrics.h"
#include "ThemeRegistry.h"
#include "settings/AppSettings.h"

#include <BinaryData.h>

namespace vellumtone
{

juce::Typeface::Ptr juraSemiBold()
{
    static const juce::Typeface::Ptr typeface =
        juce::Typeface::createSystemTypefaceFor (BinaryData::JuraSemiBold_otf, (size_t) BinaryData::JuraSemiBold_otfSize);
    return typeface;
}

namespace
{
    /** 1 where glyphs are sized by the hhea metrics (FreeType, JUCE 8). JUCE 7's Windows
        typeface sizes them by usWinAscent + usWinDescent instead, which would draw Jura about
        10 % smaller there; the factor makes the glyphs the same size on every platform. */
    float platformHeightFactor()
    {
       #if JUCE_WINDOWS
        // The lambda runs once, on the first call, since the embedded font stays the same. If its
        // metrics can't be read, the factor is 1 and heights stay as asked.
        static const float factor = [] {
            const auto metrics = readVerticalMetrics (BinaryData::JuraSemiBold_otf, (size_t) BinaryData::JuraSemiBold_otfSize);
            return metrics.has_value() ? (float) metrics->windowsHeightFactor() : 1.0f;
        }();
        return factor;
       #else
        return 1.0f;
       #endif
    }
} // namespace

juce::Font scaledFont (float height, int scalePercent)
{
    // With a platform factor of 1, a height of 9.5 at 150 % gives 14.25.
    const float h = (float) scalePercent / 100.0f * height * platformHeightFactor();
    juce::Font font (juraSemiBold());
    font = font.withHeight (h);
    font.setExtraKerningFactor (0.01f);
    return font;
}

juce::Font scaledFont (float height)
{
    return scaledFont (height, effectiveUiScale());
}

void drawPanel (juce::Graphics& g, juce::Rectangle<float> area, bool lit, bool hover, juce::Colour outline)
{
    // Moving in by half a pixel keeps the unlit 0.8 px outline, which straddles the rectangle's
    // edge, inside area. A 100 by 24 area gives a 99 by 23 panel; jmax stops an area under one
    // pixel from giving a negative size.
    const juce::Rectangle<float> r (area.getX() + 0.5f, area.getY() + 0.5f,
                                    juce::jmax (area.getWidth() - 1.0f, 0.0f), juce::jmax (area.getHeight() - 1.0f, 0.0f));

    g.setGradientFill (juce::ColourGradient (
        juce::Colour (hover ? EditorColours::panelTopHover : EditorColours::panelTop), r.getX(), r.getY(),
        juce::Colour (hover ? EditorColours::panelBottomHover : EditorColours::panelBottom), r.getX(), r.getBottom(),
        false));
    g.fillRoundedRectangle (r, 2.0f);

    g.setColour (juce::Colour (0x10FFFFFF));
    // The highlight starts and ends 2 px in, clear of the corners, whose radius is also 2.
    g.fillRect (juce::Rectangle<float> (r.getX() + 2.0f, r.getY(), r.getWidth() - 4.0f, 1.0f));

    if (lit)
        g.setColour (outline.getAlpha() == 0 ? accentColour() : outline);
    else
        g.setColour (juce::Colour (hover ? EditorColours::outlineHover : EditorColours::outline));

    g.drawRoundedRectangle (r, 2.0f, lit ? 1.5f : 0.8f);
}

FxLnF::FxLnF()
{
    // Popup menus keep the base class's drawing, which looks these colour ids up. The accent is
    // read once here, while the button code asks for it on each paint.
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (EditorColours::panelTop));
    setColour (juce::PopupMenu::textColourId, juce::Colour (EditorColours::text));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accentColour().withAlpha ((juce::uint8) 0x40));
    setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (0xFFFFFFFF));
    setColour (juce::ComboBox::textColourId, juce::Colour (EditorColours::text));
}

void FxLnF::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted, bool down)
{
    const bool on = button.getToggleState();
    const auto bounds = juce::Rectangle<float> (0.0f, 0.0f, (float) button.getWidth(), (float) button.getHeight());

    // A pressed button looks the same as a hovered one.
    drawPanel (g, bounds, on, highlighted || down, accentColour());

    if (on)
    {
        // A wash of accent at about 16 % opacity, set in by one pixel so that the outline shows
        // around it.
        g.setColour (accentColour().withAlpha ((juce::uint8) 0x29));
        g.fillRoundedRectangle (juce::Rectangle<float> (1.0f, 1.0f, juce::jmax ((float) button.getWidth() - 2.0f, 0.0f),
                                                        juce::jmax ((float) button.getHeight() - 2.0f, 0.0f)), 2.0f);
    }
}

void FxLnF::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setFont (scaledFont (9.5f));
    g.setColour (juce::Colour (button.getToggleState() ? EditorColours::text : EditorColours::dimText));
    g.drawText (button.getButtonText(), juce::Rectangle<float> (0.0f, 0.0f, (float) button.getWidth(), (float) button.getHeight()),
                juce::Justification::centred, true);
}

void FxLnF::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    drawPanel (g, juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), false, box.isMouseOver (false),
               juce::Colours::transparentBlack);

    const float w = (float) width, h = (float) height;
    juce::Path arrow;
    // The arrow is placed from the right edge: in a 104 by 24 box it runs from (88.5, 10.5) down
    // to (92, 14) and up to (95.5, 10.5).
    arrow.startNewSubPath (w - 15.5f, h / 2.0f - 1.5f);
    arrow.lineTo (w - 12.0f, h / 2.0f + 2.0f);
    arrow.lineTo (w - 8.5f, h / 2.0f - 1.5f);

    g.setColour (juce::Colour (0xFFA0AEC0));
    g.strokePath (arrow, juce::PathStrokeType (1.3f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

} // namespace vellumtone
