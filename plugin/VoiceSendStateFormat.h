#pragma once

// The per-instance state the host keeps in its project: one XML element with the bus, the
// send switch and the trim. Hosts store it for years, so the tag, the attribute names and
// the defaults below are a format; this header is the only place that spells them. It needs
// only juce_core, so tools and tests can write and read the format without the plug-in.

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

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
        state.gainDb = static_cast<float> (xml->getDoubleAttribute (gainDbAttribute, defaults.gainDb));
        return state;
    }
};

} // namespace vellumtone
