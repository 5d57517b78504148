#pragma once

// A fuzz input read as a script: bytes, and numbers made of them, until it runs out (then
// zeros).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellumtone
{

struct Script
{
    const std::uint8_t* data;
    std::size_t size, at = 0;

    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }

    template <typename T>
    T value()
    {
        T v {};
        const std::size_t n = std::min (sizeof (T), size - at);
        std::memcpy (&v, data + at, n);
        at += n;
        return v;
    }
};

} // namespace vellumtone
