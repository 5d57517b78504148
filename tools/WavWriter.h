#pragma once

// A mono 32-bit float WAV file written as samples arrive. The sizes and the sample rate go
// into the header when the file is finished, since the rate is only known once a sender has
// written the bus.

#include <cstdint>
#include <cstdio>
#include <string>

namespace vellumtone
{

class WavWriter
{
public:
    WavWriter() = default;
    ~WavWriter() { finish (0.0); }   // only if never finished: a valid file, rate unknown

    WavWriter (const WavWriter&) = delete;
    WavWriter& operator= (const WavWriter&) = delete;

    bool open (const std::string& path);
    bool isOpen() const noexcept { return file != nullptr; }
    void write (const float* samples, std::uint32_t count) noexcept;

    /** Writes the final header and closes the file; later calls do nothing. */
    bool finish (double rate) noexcept;

private:
    bool writeHeader (std::uint32_t rate) noexcept;

    std::FILE* file = nullptr;
    std::uint64_t numSamples = 0;
};

} // namespace vellumtone
