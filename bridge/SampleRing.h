#pragma once

// A lock-free ring of samples between one writing and one reading thread. Each side owns its
// index and publishes it with release; the other side reads it with acquire, so the samples
// written before an index moved are seen by whoever sees it move. The capacity is a power of
// two less one, so full and empty differ without a flag.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>
#include <sys/mman.h>

namespace vellumtone
{

class SampleRing
{
public:
    /** A ring of `size` samples rounded up to a power of two; it holds one less. */
    explicit SampleRing (std::size_t size) : samples (roundUp (size)), mask (samples.size() - 1)
    {
        ::mlock (samples.data(), samples.size() * sizeof (float));   // best effort: a limit on locked memory leaves it pageable
    }

    ~SampleRing() { ::munlock (samples.data(), samples.size() * sizeof (float)); }

    SampleRing (const SampleRing&) = delete;
    SampleRing& operator= (const SampleRing&) = delete;

    std::size_t capacity() const noexcept { return mask; }

    /** A stretch of the ring as at most two runs (the second where it wraps). */
    struct Parts
    {
        float* first;
        std::size_t firstCount;
        float* second;
        std::size_t secondCount;
    };

    //==============================================================================
    // Writing thread.

    /** Where the next samples may go. */
    Parts writable() noexcept
    {
        const std::size_t w = writeAt.load (std::memory_order_relaxed);
        const std::size_t r = readAt.load (std::memory_order_acquire);
        return partsFrom (w, mask - (w - r));
    }

    /** n samples of what writable() gave are written. */
    void commitWrite (std::size_t n) noexcept { writeAt.store (writeAt.load (std::memory_order_relaxed) + n, std::memory_order_release); }

    //==============================================================================
    // Reading thread.

    std::size_t readable() const noexcept
    {
        return writeAt.load (std::memory_order_acquire) - readAt.load (std::memory_order_relaxed);
    }

    /** The samples waiting, without taking them. */
    Parts readableParts() noexcept { return partsFrom (readAt.load (std::memory_order_relaxed), readable()); }

    /** Copies out and takes the next n samples; n at most readable(). */
    void read (float* dst, std::size_t n) noexcept
    {
        const Parts p = readableParts();
        const std::size_t first = std::min (n, p.firstCount);
        std::memcpy (dst, p.first, first * sizeof (float));
        std::memcpy (dst + first, p.second, (n - first) * sizeof (float));
        advanceRead (n);
    }

    /** Takes the next n samples unread; n at most readable(). */
    void advanceRead (std::size_t n) noexcept { readAt.store (readAt.load (std::memory_order_relaxed) + n, std::memory_order_release); }

private:
    static std::size_t roundUp (std::size_t n) noexcept
    {
        std::size_t size = 2;
        while (size < n)
            size *= 2;
        return size;
    }

    Parts partsFrom (std::size_t index, std::size_t count) noexcept
    {
        const std::size_t at = index & mask;
        const std::size_t first = std::min (count, samples.size() - at);
        return { samples.data() + at, first, samples.data(), count - first };
    }

    std::vector<float> samples;
    const std::size_t mask;
    alignas (64) std::atomic<std::size_t> writeAt { 0 };   // samples ever written; only the writer moves it
    alignas (64) std::atomic<std::size_t> readAt { 0 };    // samples ever taken; only the reader moves it
};

} // namespace vellumtone
