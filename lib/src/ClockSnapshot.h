#pragma once

// The sender's clock as the looking thread last fitted it, for any thread to read: a seqlock
// over atomic words, so that a reader never sees half of one fit and half of the next, and
// the writer never waits. Written about twice a second; a read that keeps meeting a write in
// progress gives up after a bounded number of tries and takes the last copy it made.

#include "voicebus.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vellumtone
{

class ClockSnapshot
{
public:
    ClockSnapshot() noexcept
    {
        voicebus_clock none {};
        none.state = VOICEBUS_CLOCK_NO_SENDER;
        none.samples_per_second = none.drift_ppm = none.uncertainty_ppm = none.phase_uncertainty_ns = __builtin_nan ("");
        publish (none);
    }

    /** One writer at a time (the thread making the looks). */
    void publish (const voicebus_clock& c) noexcept
    {
        std::uint64_t w[words] {};
        std::memcpy (w, &c, sizeof (c));
        const auto s = sequence.load (std::memory_order_relaxed);
        sequence.store (s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        for (std::size_t k = 0; k < words; ++k)
            word[k].store (w[k], std::memory_order_relaxed);
        sequence.store (s + 2, std::memory_order_release);
    }

    voicebus_clock read() const noexcept
    {
        std::uint64_t w[words] {};
        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            const auto before = sequence.load (std::memory_order_acquire);
            for (std::size_t k = 0; k < words; ++k)
                w[k] = word[k].load (std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_acquire);
            if ((before & 1) == 0 && sequence.load (std::memory_order_relaxed) == before)
                break;
        }

        voicebus_clock c;
        std::memcpy (&c, w, sizeof (c));
        return c;
    }

private:
    static constexpr std::size_t words = (sizeof (voicebus_clock) + 7) / 8;
    std::atomic<std::uint64_t> sequence { 0 };
    std::atomic<std::uint64_t> word[words] {};
};

} // namespace vellumtone
