#pragma once

// Loading the built .vst3 the way a DAW does, through JUCE's VST3 hosting, and speaking the
// envelope in which that hosting wraps a plug-in's state. voicesend and the host-level tests
// share it, so they all load the module by the same path.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace vellumtone
{

/** What a host's scan finds in bundle; nullptr unless it finds exactly one plug-in. */
std::unique_ptr<juce::PluginDescription> scanVst3 (const juce::File& bundle);

/** Scans bundle and instantiates its plug-in, as a host inserting it on a track. On failure
    returns nullptr and says why in error. */
std::unique_ptr<juce::AudioPluginInstance> loadVst3 (const juce::File& bundle, double sampleRate, int blockSize,
                                                     juce::String& error);

/** JUCE's VST3 hosting exchanges state as an XML element holding the component's stream in
    base64, and the plug-in side appends a private section to that stream. wrapForHost turns
    the plug-in's own state bytes into what setStateInformation of a hosted instance takes;
    unwrapFromHost gives back the plug-in's own bytes from what getStateInformation returns. */
juce::MemoryBlock wrapForHost (const juce::MemoryBlock& pluginState);
juce::MemoryBlock unwrapFromHost (const juce::MemoryBlock& hostState);

} // namespace vellumtone
