// Text is drawn the same size on Linux and Windows: both typeface back ends must turn a font
// height into the same glyph size. Runs on Linux and, cross-built, under Wine.

#include "editor/FontMetrics.h"
#include "editor/FxLnF.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

using namespace vellumtone;

namespace
{
    /** Height in pixels of the ink of text drawn white on black. */
    int inkHeight (const juce::Font& font, const juce::String& text)
    {
        juce::Image image (juce::Image::ARGB, 400, 300, true, juce::SoftwareImageType());
        {
            juce::Graphics g (image);
            g.fillAll (juce::Colours::black);
            g.setColour (juce::Colours::white);
            g.setFont (font);
            g.drawSingleLineText (text, 20, 200);
        }

        int top = -1, bottom = -1;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                {
                    if (top < 0)
                        top = y;
                    bottom = y;
                    break;
                }

        return top < 0 ? 0 : bottom - top + 1;
    }
}

TEST (FontSize, JuraCarriesTwoDifferentMetricPairs)
{
    const auto metrics = readVerticalMetrics (BinaryData::JuraSemiBold_otf, (size_t) BinaryData::JuraSemiBold_otfSize);
    ASSERT_TRUE (metrics.has_value());
    EXPECT_EQ (metrics->hheaAscent, 965);
    EXPECT_EQ (metrics->hheaDescent, 218);
    EXPECT_EQ (metrics->winAscent, 1088);
    EXPECT_EQ (metrics->winDescent, 228);
    EXPECT_NEAR (metrics->windowsHeightFactor(), 1316.0 / 1183.0, 1e-12);

    // A file cut anywhere short of its tables gives no metrics rather than reading past it.
    for (const std::size_t size : { (std::size_t) 0, (std::size_t) 11, (std::size_t) 200 })
        EXPECT_FALSE (readVerticalMetrics (BinaryData::JuraSemiBold_otf, size).has_value()) << size;
}

TEST (FontSize, CapitalHeightIsTheSameOnEveryPlatform)
{
    // Jura's capitals are 665 units of a 1000-unit em whose hhea ascent + descent is 1183, so
    // at height 100 an "H" stands 665 / 1183 * 100 = 56.2 px, as FreeType draws it.
    EXPECT_NEAR (inkHeight (scaledFont (100.0f, 100), "H"), 56.2, 1.5);
    EXPECT_NEAR (inkHeight (scaledFont (50.0f, 200), "H"), 56.2, 1.5);
}
