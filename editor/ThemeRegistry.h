#pragma once

// The companion application's named colour palettes. The plug-in draws with one colour from
// them, the accent of the current palette, which is always the first ("Midnight").

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <vector>

namespace vellumtone
{

struct ThemePalette
{
    juce::String name;
    std::array<juce::uint32, 8> colours {};   // ARGB; index 2 is the accent
    float scalar = 0.65f;
};

struct ThemeRegistry
{
    ThemeRegistry();

    std::vector<ThemePalette> palettes;
    int current = 0;
};

/** The process's registry, built on first use and read-only afterwards. */
ThemeRegistry& themeRegistry();

/** Colour 2 of the current palette. */
juce::Colour accentColour();

} // namespace vellumtone
