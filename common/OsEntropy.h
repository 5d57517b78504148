#pragma once

// Random bits straight from the operating system. Unlike juce::Random::getSystemRandom(), a
// single generator shared without a lock, this may be called from any number of threads at
// once: hosts construct plug-in instances on several threads, and two instances that drew the
// same sender id could never tell each other apart on a bus.

#include <cstdint>
#include <random>

namespace vellumtone
{

/** 64 bits from the OS entropy source (getrandom on Linux, rand_s on Windows). Not for the
    audio thread: it makes a system call. */
inline std::uint64_t osRandom64()
{
    std::random_device device;
    static_assert (sizeof (std::random_device::result_type) == 4);
    return (static_cast<std::uint64_t> (device()) << 32) | device();
}

} // namespace vellumtone
