#pragma once

// A settings file's bytes decoded exactly as juce::File::loadFileAsString decodes them: through
// a MemoryOutputStream, whose block always runs at least 32 bytes past the data. JUCE 7 reads
// one byte past a text that is nothing but a UTF-8 byte-order mark; in a file read that byte
// lies inside the block (and the text comes out empty either way), while straight from the
// fuzzer's exactly-sized buffer it would be reported as an overflow the plug-in never has.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace vellumtone
{

inline juce::String textAsLoadedFromFile (const std::uint8_t* data, std::size_t size)
{
    juce::MemoryOutputStream stream;
    stream.write (data, size);
    return stream.toString();
}

} // namespace vellumtone
