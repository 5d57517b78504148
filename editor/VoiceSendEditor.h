#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vellumtone
{

class VoiceSendProcessor;

/** The plug-in window. For now a plain 320x190 panel with the product name; the controls,
    meter and status line come with the full editor. */
class VoiceSendEditor : public juce::AudioProcessorEditor
{
public:
    explicit VoiceSendEditor (VoiceSendProcessor& processor);
    ~VoiceSendEditor() override;

    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VoiceSendEditor)
};

} // namespace vellumtone
