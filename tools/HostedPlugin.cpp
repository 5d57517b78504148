#include "HostedPlugin.h"

#include <cstring>

namespace vellumtone
{
namespace
{
    const char* const jucePrivateDataTag = "JUCEPrivateData";
}

std::unique_ptr<juce::PluginDescription> scanVst3 (const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.size() != 1)
        return nullptr;

    return std::make_unique<juce::PluginDescription> (*types[0]);
}

std::unique_ptr<juce::AudioPluginInstance> loadVst3 (const juce::File& bundle, double sampleRate, int blockSize,
                                                     juce::String& error)
{
    const auto description = scanVst3 (bundle);

    if (description == nullptr)
    {
        error = "no VST3 plug-in found at " + bundle.getFullPathName();
        return nullptr;
    }

    juce::VST3PluginFormat format;
    auto plugin = format.createInstanceFromDescription (*description, sampleRate, blockSize, error);

    if (plugin == nullptr && error.isEmpty())
        error = "the plug-in could not be instantiated";

    return plugin;
}

juce::MemoryBlock wrapForHost (const juce::MemoryBlock& pluginState)
{
    juce::XmlElement xml ("VST3PluginState");
    xml.createNewChildElement ("IComponent")->addTextElement (pluginState.toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary (xml, hostState);
    return hostState;
}

juce::MemoryBlock unwrapFromHost (const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    const auto* child = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;

    if (child == nullptr || ! component.fromBase64Encoding (child->getAllSubText()))
        return {};

    // [plug-in state][uint64 0][private data][uint64 private size]["JUCEPrivateData"]
    const auto tagSize = std::strlen (jucePrivateDataTag);
    auto size = component.getSize();
    const auto* bytes = static_cast<const char*> (component.getData());

    if (size >= tagSize + 2 * sizeof (juce::uint64)
        && std::memcmp (bytes + size - tagSize, jucePrivateDataTag, tagSize) == 0)
    {
        juce::uint64 privateSize = 0;
        std::memcpy (&privateSize, bytes + size - tagSize - sizeof (juce::uint64), sizeof (privateSize));
        const auto trailer = privateSize + tagSize + 2 * sizeof (juce::uint64);
        size = trailer <= size ? size - (size_t) trailer : 0;
    }

    component.setSize (size);
    return component;
}

} // namespace vellumtone
