#pragma once

// The per-instance state the host keeps in its project: one XML element with the bus, the
// send switch and the trim. Hosts store it for years, so the tag, the attribute names and
// the defaults below are a format; this header is the only place that spells them. It needs
// only juce_core, so tools and tests can write and read the format without the plug-in.

#include "TrimGain.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace vellumtone
{

struct VoiceSendState
{
    static constexpr const char* tag = "VellumtoneFX";

    // Each value with its attribute name and its default, which also stands in for an
    // attribute a saved element lacks.
    static constexpr const char* busAttribute = "bus";
    static constexpr const char* enabledAttribute = "enabled";
    static constexpr const char* gainDbAttribute = "gainDb";

    int bus = 0;           // 0..7 for A..H; whoever applies it clamps
    bool enabled = true;   // the send switch
    float gainDb = 0.0f;   // trim of the sent copy; any value, the knob's range is not enforced

    juce::XmlElement toXml() const
    {
        juce::XmlElement xml (tag);
        xml.setAttribute (busAttribute, bus);
        xml.setAttribute (enabledAttribute, enabled ? 1 : 0);
        xml.setAttribute (gainDbAttribute, static_cast<double> (gainDb));   // written so it reads back exactly
        return xml;
    }

    /** The state an element holds, or nothing when it is not our element. Attributes that are
        missing or unreadable take their defaults, the way juce::XmlElement reads them. */
    static std::optional<VoiceSendState> fromXml (const juce::XmlElement* xml)
    {
        if (xml == nullptr || ! xml->hasTagName (tag))
            return std::nullopt;

        const VoiceSendState defaults;
        VoiceSendState state;
        state.bus = xml->getIntAttribute (busAttribute, defaults.bus);
        state.enabled = xml->getBoolAttribute (enabledAttribute, defaults.enabled);
        state.gainDb = readGain (xml->getStringAttribute (gainDbAttribute), defaults.gainDb);
        return state;
    }

    /** A gain as juce::String::getDoubleValue reads a number (spaces first, a sign, as much
        as reads as one, 0 when nothing does), but correctly rounded and without the int
        exponent JUCE 7 overflows on a long one. What isn't a finite float (1e400, 1e39), or
        is a trim whose gain isn't (800), is unreadable: the default, never an infinite gain
        on the audio thread. */
    static float readGain (const juce::String& text, float fallback)
    {
        if (text.isEmpty())
            return fallback;

        const auto utf8 = text.toStdString();
        const char* begin = utf8.data() + std::min (utf8.find_first_not_of (" \t\r\n"), utf8.size());
        const char* const end = utf8.data() + utf8.size();

        if (begin != end && *begin == '+')
            ++begin;

        // getDoubleValue reads digits, a point and an exponent; from_chars also knows "inf",
        // "nan" and hex, which it must not take.
        if (begin == end || ! (std::isdigit ((unsigned char) *begin) || *begin == '.' || *begin == '-'))
            return 0.0f;

        double value = 0.0;
        const auto error = std::from_chars (begin, end, value).ec;

        if (error == std::errc::invalid_argument)
            return 0.0f;

        if (error != std::errc() || ! std::isfinite (value) || std::abs (value) > (double) std::numeric_limits<float>::max())
            return fallback;

        // A trim whose gain no float holds (above about 770.6 dB) is as unreadable as 1e400.
        if (! std::isfinite (trimGain (static_cast<float> (value))))
            return fallback;

        return static_cast<float> (value);
    }
};

} // namespace vellumtone
