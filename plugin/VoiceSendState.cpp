// The per-instance state inside the framework's binary envelope (the format itself is in
// VoiceSendStateFormat.h).

#include "VoiceSendProcessor.h"
#include "VoiceSendStateFormat.h"

#include <string_view>

namespace vellumtone
{
namespace
{
    /** What follows an '&' starts with a named reference XML predefines or a character reference
        (decimal, or hexadecimal with an x), closed by a ';'. */
    bool isWholeReference (std::string_view rest)
    {
        for (const std::string_view named : { "amp;", "lt;", "gt;", "quot;", "apos;" })
            if (rest.substr (0, named.size()) == named)
                return true;

        if (rest.substr (0, 1) != "#")
            return false;

        const bool hex = rest.substr (1, 1) == "x" || rest.substr (1, 1) == "X";
        size_t k = hex ? 2 : 1;
        const size_t first = k;

        while (k < rest.size() && (hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) rest[k]) >= 0
                                       : (rest[k] >= '0' && rest[k] <= '9')))
            ++k;

        // No more digits than U+10FFFF needs (the reader itself gives up only after 8 hex or 12
        // decimal digits, and then steps on regardless).
        return k > first && k - first <= (hex ? 6u : 7u) && k < rest.size() && rest[k] == ';';
    }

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

        // Every '&' must begin a whole reference of the kinds XML itself defines. JUCE 7's
        // reader steps over whatever ends a character reference, the end of the text included,
        // and reads on past the buffer; and it takes "&anything;" for an entity, parses it as XML
        // of its own when it starts with '<', and there a reference cut off by that ';' does the
        // same. We write no references at all, so anything else is refused.
        for (auto at = text.find ('&'); at != std::string_view::npos; at = text.find ('&', at + 1))
            if (! isWholeReference (text.substr (at + 1)))
                return false;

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
