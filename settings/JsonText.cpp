#include "JsonText.h"

#include <charconv>
#include <cmath>

namespace vellumtone
{
namespace
{
    // JUCE's formatter writes every object through DynamicObject::writeAsJSON, so a double
    // stood in for by this object comes out as our text while strings, escapes, separators and
    // key order stay exactly JUCE's.
    struct JsonNumber final : juce::DynamicObject
    {
        explicit JsonNumber (double v) : value (v) {}

        void writeAsJSON (juce::OutputStream& out, int, bool, int) override
        {
            out << formatJsonDouble (value);
        }

        const double value;
    };

    juce::var withFormattedNumbers (const juce::var& v)
    {
        if (v.isDouble())
        {
            const double d = v;
            // JUCE writes non-finite numbers as null; leave those to it.
            return std::isfinite (d) ? juce::var (new JsonNumber (d)) : v;
        }

        if (const auto* array = v.getArray())
        {
            juce::Array<juce::var> copy;
            for (const auto& item : *array)
                copy.add (withFormattedNumbers (item));
            return copy;
        }

        if (auto* object = v.getDynamicObject())
        {
            auto copy = new juce::DynamicObject();
            for (const auto& property : object->getProperties())
                copy->setProperty (property.name, withFormattedNumbers (property.value));
            return juce::var (copy);
        }

        return v;
    }
} // namespace

juce::String formatJsonDouble (double value)
{
    const double magnitude = std::abs (value);

    if (magnitude >= 1e6 || magnitude <= 1e-5 || value == std::trunc (value))
        return juce::JSON::toString (juce::var (value));

    // to_chars is exact and locale-independent: the decimal expansion correctly rounded.
    char text[64];
    const auto result = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, 15);
    auto* end = result.ptr;

    while (end[-1] == '0' && end[-2] != '.')
        --end;

    return juce::String (text, (size_t) (end - text));
}

juce::String formatJson (const juce::var& value)
{
    return juce::JSON::toString (withFormattedNumbers (value), true, 15);
}

} // namespace vellumtone
