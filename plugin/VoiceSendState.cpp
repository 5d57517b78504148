// The per-instance state the host keeps in its project: bus, send switch and trim, as one XML
// element inside the framework's binary envelope.

#include "VoiceSendProcessor.h"

namespace vellumtone
{

void VoiceSendProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement state (stateTag);
    state.setAttribute ("bus", busIndex);
    state.setAttribute ("enabled", sendEnabled.load() ? 1 : 0);
    state.setAttribute ("gainDb", static_cast<double> (gainDb.load()));

    destData.reset();
    copyXmlToBinary (state, destData);
}

void VoiceSendProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything that isn't our element is ignored without a word: a damaged or foreign blob
    // must never change what the user had.
    const auto state = getXmlFromBinary (data, sizeInBytes);

    if (state == nullptr || ! state->hasTagName (stateTag))
        return;

    selectBus (state->getIntAttribute ("bus", 0));
    sendEnabled.store (state->getBoolAttribute ("enabled", true));
    gainDb.store (static_cast<float> (state->getDoubleAttribute ("gainDb", 0.0)));
}

} // namespace vellumtone
