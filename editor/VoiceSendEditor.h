#pragma once

#include "EditorColours.h"
#include "FxLnF.h"
#include "VoiceKnob.h"
#include "voicebus/LinkMonitor.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace vellumtone
{

class VoiceSendProcessor;

/** The plug-in window: bus selector, send switch, trim knob, level meter and link status.
    It keeps no settings of its own: controls start from the processor and write every change
    straight back, so closing the window loses nothing. */
class VoiceSendEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit VoiceSendEditor (VoiceSendProcessor& processor);
    ~VoiceSendEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** One status poll and repaint; the 50 ms timer calls it. */
    void timerCallback() override;

private:
    friend struct VoiceSendEditorTestAccess;

    VoiceSendProcessor& sendProcessor;
    LinkMonitor linkMonitor;   // lastForeignSenderCount, lastHeartbeat, staleTicks: fresh per editor
    FxLnF lnf;
    juce::ComboBox busBox;
    juce::TextButton sendButton;
    VoiceKnob trimKnob { "SEND" };
    juce::Rectangle<float> meterBounds;
    juce::Rectangle<int> valueBounds;
    juce::String statusText { "Starting..." };
    juce::Colour statusColour { EditorColours::dimText };

    void paintMeter (juce::Graphics&, float levelDb) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VoiceSendEditor)
};

} // namespace vellumtone
