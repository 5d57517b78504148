// The per-instance state inside the framework's binary envelope (the format itself is in
// VoiceSendStateFormat.h).

#include "VoiceSendProcessor.h"
#include "VoiceSendStateFormat.h"

namespace vellumtone
{

void VoiceSendProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const VoiceSendState state { busIndex, sendEnabled.load(), gainDb.load() };

    destData.reset();
    copyXmlToBinary (state.toXml(), destData);
}

void VoiceSendProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything that isn't our element is ignored without a word: a damaged or foreign blob
    // must never change what the user had.
    const auto state = VoiceSendState::fromXml (getXmlFromBinary (data, sizeInBytes).get());

    if (! state.has_value())
        return;

    selectBus (state->bus);
    sendEnabled.store (state->enabled);
    gainDb.store (state->gainDb);
}

} // namespace vellumtone
