#include "VoiceSendEditor.h"

#include "../plugin/VoiceSendProcessor.h"

namespace vellumtone
{

VoiceSendEditor::VoiceSendEditor (VoiceSendProcessor& p) : juce::AudioProcessorEditor (p)
{
    setSize (320, 190);
}

VoiceSendEditor::~VoiceSendEditor() = default;

void VoiceSendEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF101014));
    g.setColour (juce::Colour (0xFF22C534));
    g.setFont (16.0f);
    g.drawText ("Vellumtone Audio Send", getLocalBounds().removeFromTop (40), juce::Justification::centred);
}

} // namespace vellumtone
