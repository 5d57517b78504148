// The per-instance state inside the framework's binary envelope (the format itself is in
// VoiceSendStateFormat.h).

#include "VoiceSendProcessor.h"
#include "VoiceSendStateFormat.h"

#include <string_view>

namespace vellumtone
{
namespace
{
    /** The framework's envelope is a magic number, a length and UTF-8 XML. JUCE 7's XML reader
        walks a malformed UTF-8 sequence past the end of its buffer (a lead byte like 0xff
        claims up to five more), so a damaged project could make it read outside the blob:
        such text is refused before it gets there. */
    bool envelopeTextIsValid (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes <= 8)
            return false;

        const auto stringLength = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
        const int length = juce::jmin (sizeInBytes - 8, stringLength);

        if (length <= 0 || ! juce::CharPointer_UTF8::isValidString (static_cast<const char*> (data) + 8, length))
            return false;

        // What we write is an XML declaration and one element. A processing instruction
        // anywhere after the start is not ours, and JUCE 7's reader can loop forever on one
        // inside an element (a 98-byte blob hung it): such text is refused too.
        auto text = std::string_view (static_cast<const char*> (data) + 8, (size_t) length);
        text = text.substr (0, text.find ('\0'));   // the reader stops at the first NUL

        if (text.find ("<?", 1) != std::string_view::npos)
            return false;

        // The reader also steps over whatever ends a hexadecimal character reference, the end
        // of the text included, and then reads on past the buffer: a "&#x" followed by nothing
        // but hex digits up to the end is refused. (We write no references at all.)
        for (auto at = text.find ("&#"); at != std::string_view::npos; at = text.find ("&#", at + 2))
        {
            auto k = at + 2;

            if (k < text.size() && (text[k] == 'x' || text[k] == 'X'))
            {
                while (++k < text.size() && juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) text[k]) >= 0) {}

                if (k >= text.size())
                    return false;
            }
        }

        return true;
    }
}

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
    if (! envelopeTextIsValid (data, sizeInBytes))
        return;

    const auto state = VoiceSendState::fromXml (getXmlFromBinary (data, sizeInBytes).get());

    if (! state.has_value())
        return;

    selectBus (state->bus);
    sendEnabled.store (state->enabled);
    gainDb.store (state->gainDb);
}

} // namespace vellumtone
