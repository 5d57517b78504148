// The per-instance state inside the framework's binary envelope (the format itself is in
// VoiceSendStateFormat.h).

#include "VoiceSendProcessor.h"
#include "VoiceSendStateFormat.h"

#include <cstdint>
#include <string_view>

namespace vellumtone
{
namespace
{
    /** Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past
        U+10FFFF. JUCE's own check takes any sequence of the right shape, but its XML reader
        decodes an overlong 0xC0 0xA6 as an '&' that a search for the byte '&' never sees. */
    bool isStrictUtf8 (std::string_view text)
    {
        for (size_t i = 0; i < text.size();)
        {
            const auto lead = (unsigned char) text[i];

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            const size_t more = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
            if (more == 0 || more >= text.size() - i)
                return false;

            std::uint32_t code = lead & (0x3Fu >> more);

            for (size_t k = 1; k <= more; ++k)
            {
                const auto next = (unsigned char) text[i + k];
                if ((next & 0xC0) != 0x80)
                    return false;
                code = code << 6 | (next & 0x3Fu);
            }

            const std::uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
            if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                return false;

            i += more + 1;
        }

        return true;
    }

    /** A code point XML allows in a document (its Char production). */
    bool isXmlChar (std::uint32_t c)
    {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    }

    /** What follows an '&' starts with a named reference XML predefines or a character reference
        (decimal, or hexadecimal with an x) to a character XML allows, closed by a ';'. */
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

        std::uint32_t code = 0;

        for (; k < rest.size(); ++k)
        {
            const int digit = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) rest[k])
                                  : (rest[k] >= '0' && rest[k] <= '9' ? rest[k] - '0' : -1);
            if (digit < 0)
                break;

            code = code * (hex ? 16u : 10u) + (std::uint32_t) digit;
            if (code > 0x10FFFF)
                return false;
        }

        // No more digits than U+10FFFF needs, leading zeros or not (the reader itself gives up
        // only after 8 hex or 12 decimal digits, and then steps on regardless). And a character
        // XML allows: the reader would write any other code point into its string as a
        // malformed UTF-8 sequence (a lead byte claiming five more), which later reads walk past.
        return k > first && k - first <= (hex ? 6u : 7u) && k < rest.size() && rest[k] == ';' && isXmlChar (code);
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

        if (length <= 0)
            return false;

        auto text = std::string_view (static_cast<const char*> (data) + 8, (size_t) length);
        text = text.substr (0, text.find ('\0'));   // the reader stops at the first NUL

        if (! isStrictUtf8 (text))
            return false;

        // What we write is an XML declaration and one element. A processing instruction
        // anywhere after the start is not ours, and JUCE 7's reader can loop forever on one
        // inside an element: such text is refused too.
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
