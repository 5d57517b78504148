#include "JsonNesting.h"

#include <vector>

namespace vellumtone
{
namespace
{
    // Each step is the step of juce::JSONParser (juce_JSON.cpp) of the same name, on the same
    // character pointer, so both read, skip and stop at the same characters. A step returns
    // false where the parser throws.
    struct ParserSteps
    {
        juce::String::CharPointerType location;

        void skipWhitespace()           { location = location.findEndOfWhitespace(); }
        juce::juce_wchar readChar()     { return location.getAndAdvance(); }
        bool matchIf (char c)           { if (*location == (juce::juce_wchar) c) { ++location; return true; } return false; }
        bool isEOF() const              { return *location == 0; }

        bool matchString (const char* t)
        {
            while (*t != 0)
                if (! matchIf (*t++))
                    return false;

            return true;
        }

        /** parseString; isEmpty tells whether it appended no character. */
        bool parseString (juce::juce_wchar quoteChar, bool& isEmpty)
        {
            isEmpty = true;

            for (;;)
            {
                auto c = readChar();

                if (c == quoteChar)
                    return true;

                if (c == '\\')
                {
                    c = readChar();

                    // The other escapes only turn one non-zero character into another.
                    if (c == 'u')
                    {
                        c = 0;

                        for (int i = 4; --i >= 0;)
                        {
                            const auto digitValue = juce::CharacterFunctions::getHexDigitValue (readChar());

                            if (digitValue < 0)
                                return false;

                            c = (juce::juce_wchar) ((c << 4) + static_cast<juce::juce_wchar> (digitValue));
                        }
                    }
                }

                if (c == 0)
                    return false;

                isEmpty = false;
            }
        }

        /** parseNumber, which takes its first character whatever it is. */
        bool parseNumber()
        {
            const auto originalPos = location;

            // At the end of the text the parser would go on reading past it.
            if (readChar() == 0)
                return false;

            for (;;)
            {
                const auto lastPos = location;
                const auto c = readChar();

                if (juce::isPositiveAndBelow (((int) c) - '0', 10))
                    continue;

                if (c == 'e' || c == 'E' || c == '.')
                {
                    location = originalPos;
                    (void) juce::CharacterFunctions::readDoubleValue (location);
                    return true;
                }

                if (juce::CharacterFunctions::isWhitespace (c) || c == ',' || c == '}' || c == ']' || c == 0)
                {
                    location = lastPos;
                    return true;
                }

                return false;
            }
        }

        enum class Value { scalar, array, object, fails };

        /** parseAny, up to the opening bracket of an array or object. */
        Value parseAny()
        {
            skipWhitespace();
            const auto originalLocation = location;

            const auto read = [] (bool ok) { return ok ? Value::scalar : Value::fails; };
            bool isEmpty = false;

            switch (readChar())
            {
                case '{':   return Value::object;
                case '[':   return Value::array;
                case '"':   return read (parseString ('"', isEmpty));
                case '\'':  return read (parseString ('\'', isEmpty));

                case '-':
                    skipWhitespace();
                    return read (parseNumber());

                case '0': case '1': case '2': case '3': case '4':
                case '5': case '6': case '7': case '8': case '9':
                    location = originalLocation;
                    return read (parseNumber());

                case 't':   return read (matchString ("rue"));
                case 'f':   return read (matchString ("alse"));
                case 'n':   return read (matchString ("ull"));
                default:    return Value::fails;
            }
        }

        enum class Next { value, closed, fails };

        /** The top of parseObject's or parseArray's loop: a value is due, or the brackets close. */
        Next loopTop (bool inObject)
        {
            skipWhitespace();

            if (! inObject)
            {
                if (matchIf (']'))
                    return Next::closed;

                return isEOF() ? Next::fails : Next::value;
            }

            const auto c = readChar();

            if (c == '}')
                return Next::closed;

            // A member's name: double quotes only, and not empty (no valid Identifier is).
            bool isEmpty = true;

            if (c != '"' || ! parseString ('"', isEmpty) || isEmpty)
                return Next::fails;

            skipWhitespace();
            return readChar() == ':' ? Next::value : Next::fails;
        }

        /** The end of that loop, after a member's value or an element. */
        Next loopEnd (bool inObject)
        {
            skipWhitespace();

            if (matchIf (','))
                return loopTop (inObject);

            return matchIf (inObject ? '}' : ']') ? Next::closed : Next::fails;
        }
    };
} // namespace

JsonNesting jsonNesting (const juce::String& text, int maxDepth)
{
    ParserSteps parser { text.getCharPointer() };
    std::vector<bool> inObject;   // one per array or object being read, the innermost last
    bool valueDue = true;

    for (;;)
    {
        auto next = ParserSteps::Next::closed;

        if (valueDue)
        {
            const auto value = parser.parseAny();

            if (value == ParserSteps::Value::fails)
                return JsonNesting::malformed;

            if (value == ParserSteps::Value::scalar)
            {
                valueDue = false;
                continue;
            }

            if ((int) inObject.size() >= maxDepth)
                return JsonNesting::tooDeep;

            inObject.push_back (value == ParserSteps::Value::object);
            next = parser.loopTop (inObject.back());
        }
        else
        {
            // The parser returns once the first value is read, whatever follows it.
            if (inObject.empty())
                return JsonNesting::fits;

            next = parser.loopEnd (inObject.back());
        }

        if (next == ParserSteps::Next::fails)
            return JsonNesting::malformed;

        valueDue = next == ParserSteps::Next::value;

        if (next == ParserSteps::Next::closed)
            inObject.pop_back();
    }
}

juce::var fromStringNestedAtMost (const juce::String& text, int maxDepth)
{
    return jsonNesting (text, maxDepth) == JsonNesting::fits ? juce::JSON::fromString (text) : juce::var();
}

} // namespace vellumtone
