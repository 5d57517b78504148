#pragma once

// Random bits straight from the operating system. Unlike juce::Random::getSystemRandom(), a
// single generator shared without a lock, this may be called from any number of threads at
// once: hosts construct plug-in instances on several threads, and two instances that drew the
// same sender id could never tell each other apart on a bus.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace vellumtone
{

/** 64 bits from the OS entropy source (getrandom on Linux, rand_s on Windows). Not for the
    audio thread: it makes a system call. Never throws: should the OS have no source at all,
    a clock, a per-process counter and an address are mixed instead (unique, if not secret). */
inline std::uint64_t osRandom64() noexcept
{
    try
    {
        std::random_device device;
        static_assert (sizeof (std::random_device::result_type) == 4);
        return (static_cast<std::uint64_t> (device()) << 32) | device();
    }
    catch (...)
    {
        static std::atomic<std::uint64_t> counter { 0 };
        std::uint64_t x = static_cast<std::uint64_t> (std::chrono::high_resolution_clock::now().time_since_epoch().count())
                        ^ (counter.fetch_add (0x9E3779B97F4A7C15ull) + reinterpret_cast<std::uintptr_t> (&counter));
        // splitmix64's finaliser spreads the bits.
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
}

} // namespace vellumtone
