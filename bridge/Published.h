#pragma once

// A value one thread publishes and another reads whole, without a lock and without waiting: a
// seqlock over the value's bytes, kept in atomic words so that neither side ever touches
// memory the other is writing non-atomically. The reader gets the newest whole value, or keeps
// the one it had when a write was in progress throughout its attempts.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vellumtone
{

template <typename T>
class Published
{
    static_assert (std::is_trivially_copyable_v<T>);
    static constexpr std::size_t wordCount = (sizeof (T) + sizeof (std::uint64_t) - 1) / sizeof (std::uint64_t);
    static_assert (std::atomic<std::uint64_t>::is_always_lock_free);

public:
    /** One writer only. */
    void write (const T& value) noexcept
    {
        std::array<std::uint64_t, wordCount> plain {};
        std::memcpy (plain.data(), &value, sizeof (T));
        const auto g = generation.load (std::memory_order_relaxed);
        generation.store (g + 1, std::memory_order_relaxed);   // odd: being written
        std::atomic_thread_fence (std::memory_order_release);

        for (std::size_t i = 0; i < wordCount; ++i)
            words[i].store (plain[i], std::memory_order_relaxed);

        generation.store (g + 2, std::memory_order_release);
    }

    /** True when value was updated to a whole published one (false: nothing published yet,
        or a write was in progress each time it looked). */
    bool read (T& value) const noexcept
    {
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            const auto before = generation.load (std::memory_order_acquire);
            std::array<std::uint64_t, wordCount> plain {};

            for (std::size_t i = 0; i < wordCount; ++i)
                plain[i] = words[i].load (std::memory_order_relaxed);

            std::atomic_thread_fence (std::memory_order_acquire);

            if (before != 0 && (before & 1u) == 0 && generation.load (std::memory_order_relaxed) == before)
            {
                std::memcpy (static_cast<void*> (&value), plain.data(), sizeof (T));
                return true;
            }
        }

        return false;
    }

private:
    std::atomic<std::uint32_t> generation { 0 };
    std::array<std::atomic<std::uint64_t>, wordCount> words {};
};

} // namespace vellumtone
