#include "WavWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vellumtone
{
namespace
{
    void put16 (unsigned char*& p, std::uint16_t v) noexcept { p[0] = (unsigned char) v; p[1] = (unsigned char) (v >> 8); p += 2; }
    void put32 (unsigned char*& p, std::uint32_t v) noexcept { put16 (p, (std::uint16_t) v); put16 (p, (std::uint16_t) (v >> 16)); }
    void putTag (unsigned char*& p, const char* tag) noexcept { std::memcpy (p, tag, 4); p += 4; }

    constexpr std::uint32_t headerSize = 58;   // RIFF + fmt (18) + fact + data chunk headers
}

bool WavWriter::open (const std::string& path)
{
    file = std::fopen (path.c_str(), "wb");
    return file != nullptr && writeHeader (0);
}

bool WavWriter::writeHeader (std::uint32_t rate) noexcept
{
    // Floats need the extended fmt chunk (cbSize) and a fact chunk to be a valid WAVE file.
    const std::uint64_t dataBytes64 = numSamples * 4u;
    const auto dataBytes = (std::uint32_t) std::min<std::uint64_t> (dataBytes64, 0xFFFFFFFFu - headerSize);
    const auto frames = (std::uint32_t) std::min<std::uint64_t> (numSamples, 0xFFFFFFFFu);

    unsigned char header[headerSize];
    unsigned char* p = header;
    putTag (p, "RIFF"); put32 (p, headerSize - 8 + dataBytes); putTag (p, "WAVE");
    putTag (p, "fmt "); put32 (p, 18);
    put16 (p, 3);                 // WAVE_FORMAT_IEEE_FLOAT
    put16 (p, 1);                 // mono
    put32 (p, rate);
    put32 (p, rate * 4u);         // bytes per second
    put16 (p, 4);                 // block align
    put16 (p, 32);                // bits per sample
    put16 (p, 0);                 // cbSize
    putTag (p, "fact"); put32 (p, 4); put32 (p, frames);
    putTag (p, "data"); put32 (p, dataBytes);

    return std::fseek (file, 0, SEEK_SET) == 0 && std::fwrite (header, 1, headerSize, file) == headerSize;
}

void WavWriter::write (const float* samples, std::uint32_t count) noexcept
{
    if (file == nullptr)
        return;

    // WAV is little-endian, as is every machine this runs on.
    numSamples += std::fwrite (samples, sizeof (float), count, file);
}

bool WavWriter::finish (double rate) noexcept
{
    if (file == nullptr)
        return false;

    const auto wholeRate = (rate > 0.0 && rate < 4.0e9) ? (std::uint32_t) std::lround (rate) : 0u;
    bool ok = writeHeader (wholeRate);
    ok = std::fclose (file) == 0 && ok;
    file = nullptr;
    return ok;
}

} // namespace vellumtone
