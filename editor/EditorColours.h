#pragma once

// The window's fixed dark style, named once. The accent comes from the palette registry and
// the status colours from the link monitor; these are the rest.

#include <juce_core/juce_core.h>

namespace vellumtone::EditorColours
{

inline constexpr juce::uint32 text = 0xFFCBD5E1;      // readouts, menu text, a lit switch label
inline constexpr juce::uint32 dimText = 0xFF555568;   // captions, an unlit switch label, "--"
inline constexpr juce::uint32 outline = 0xFF252530;   // panel and knob outlines
inline constexpr juce::uint32 outlineHover = 0xFF3A3A48;
inline constexpr juce::uint32 panelTop = 0xFF0F0F14;      // the panels' vertical gradient
inline constexpr juce::uint32 panelBottom = 0xFF0A0A10;   // (also the window's background)
inline constexpr juce::uint32 panelTopHover = 0xFF141420;
inline constexpr juce::uint32 panelBottomHover = 0xFF0F0F18;

} // namespace vellumtone::EditorColours
