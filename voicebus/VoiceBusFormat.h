#pragma once

// The voice bus segment: the byte-exact contract between a sender (this plug-in) and the
// Vellumtone receiver. Every offset, width and constant here is shared with another program,
// so nothing in this file may change without changing the receiver too.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vellumtone
{

inline constexpr std::uint32_t kVoiceBusMagic      = 0x4B564232u;   // "KVB2", bytes 32 42 56 4B
inline constexpr std::uint32_t kVoiceBusRingSize   = 32768u;        // 2^15 samples
inline constexpr std::uint32_t kVoiceBusRingMask   = kVoiceBusRingSize - 1u;
inline constexpr std::size_t   kVoiceBusHeaderSize = 120;
inline constexpr std::size_t   kVoiceBusSegmentSize = kVoiceBusHeaderSize + kVoiceBusRingSize * sizeof (float);
inline constexpr int           kNumVoiceBuses      = 8;
inline constexpr const char*   kVoiceBusNamePrefix = "VellumtoneVoiceBus_";

// Plain fields only: the segment is mapped memory shared across processes, so its words
// (header fields and ring slots alike) are reached through std::atomic_ref at the access sites.
struct VoiceBusHeader
{
    std::uint32_t magic;
    std::uint32_t writeIndex;
    std::uint8_t  reserved8[8];
    double        sampleRate;
    std::uint64_t blockCounter;
    std::uint64_t receiverHeartbeat;
    std::uint64_t senderId;
    std::uint8_t  reserved48[72];
};

// The whole mapped segment: header, then the ring right behind it.
struct VoiceBusSegment
{
    VoiceBusHeader header;
    float ring[kVoiceBusRingSize];
};

static_assert (offsetof (VoiceBusHeader, magic)             == 0);
static_assert (offsetof (VoiceBusHeader, writeIndex)        == 4);
static_assert (offsetof (VoiceBusHeader, reserved8)         == 8);
static_assert (offsetof (VoiceBusHeader, sampleRate)        == 16);
static_assert (offsetof (VoiceBusHeader, blockCounter)      == 24);
static_assert (offsetof (VoiceBusHeader, receiverHeartbeat) == 32);
static_assert (offsetof (VoiceBusHeader, senderId)          == 40);
static_assert (offsetof (VoiceBusHeader, reserved48)        == 48);
static_assert (sizeof (VoiceBusHeader) == kVoiceBusHeaderSize);
static_assert (offsetof (VoiceBusSegment, ring) == kVoiceBusHeaderSize);
static_assert (sizeof (VoiceBusSegment) == 131192);
static_assert (kVoiceBusSegmentSize == 131192);
static_assert ((kVoiceBusRingSize & kVoiceBusRingMask) == 0, "ring size must be a power of two");
static_assert ((std::uint64_t { 1 } << 32) % kVoiceBusRingSize == 0,
               "writeIndex wraps at 2^32 without a jump in slot positions");

// Each word that two processes touch concurrently must be a single lock-free access,
// otherwise a library lock would live in one process only and protect nothing.
static_assert (std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert (std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert (std::atomic_ref<double>::is_always_lock_free);
static_assert (std::atomic_ref<std::uint64_t>::required_alignment <= alignof (std::uint64_t));
static_assert (std::atomic_ref<double>::required_alignment <= alignof (double));
static_assert (std::atomic_ref<float>::is_always_lock_free);
static_assert (std::atomic_ref<float>::required_alignment <= alignof (float));
static_assert (sizeof (float) == 4 && sizeof (double) == 8);

/** Typed atomic access to one header word. */
template <typename T>
inline std::atomic_ref<T> headerWord (T& field) noexcept { return std::atomic_ref<T> (field); }

/** The ring slot of stream index i, as the atomic word it is: the sender stores into the ring
    while readers in other processes copy out of it, so every access to a slot is atomic (relaxed;
    the order against the header comes from the fences of each side's protocol). */
inline std::atomic_ref<float> ringSlot (VoiceBusSegment& segment, std::uint32_t i) noexcept
{
    return std::atomic_ref<float> (segment.ring[i & kVoiceBusRingMask]);
}

/** Copies n samples (at most the ring's size) into the slots of stream indices first on, and
    out of them: each slot a relaxed atomic word, in at most two runs of adjacent slots. */
inline void storeRingSamples (VoiceBusSegment& segment, std::uint32_t first, const float* samples, std::uint32_t n) noexcept
{
    const std::uint32_t start = first & kVoiceBusRingMask;
    const std::uint32_t firstRun = n < kVoiceBusRingSize - start ? n : kVoiceBusRingSize - start;

    for (std::uint32_t i = 0; i < firstRun; ++i)
        std::atomic_ref<float> (segment.ring[start + i]).store (samples[i], std::memory_order_relaxed);
    for (std::uint32_t i = firstRun; i < n; ++i)
        std::atomic_ref<float> (segment.ring[i - firstRun]).store (samples[i], std::memory_order_relaxed);
}

inline void loadRingSamples (const VoiceBusSegment& segment, std::uint32_t first, float* samples, std::uint32_t n) noexcept
{
    auto& ring = const_cast<VoiceBusSegment&> (segment).ring;   // loads only
    const std::uint32_t start = first & kVoiceBusRingMask;
    const std::uint32_t firstRun = n < kVoiceBusRingSize - start ? n : kVoiceBusRingSize - start;

    for (std::uint32_t i = 0; i < firstRun; ++i)
        samples[i] = std::atomic_ref<float> (ring[start + i]).load (std::memory_order_relaxed);
    for (std::uint32_t i = firstRun; i < n; ++i)
        samples[i] = std::atomic_ref<float> (ring[i - firstRun]).load (std::memory_order_relaxed);
}

// The sample rates a reader takes from the header: wider than any host runs at (8 kHz to
// 768 kHz), narrow enough that everything a reader derives from a rate (nanoseconds per
// sample, a block's duration, ppm against it, a resampler's ratio) stays finite and in range.
inline constexpr double kVoiceBusLowestRate  = 1'000.0;
inline constexpr double kVoiceBusHighestRate = 1'000'000.0;

/** The header's sampleRate as a reader may use it: itself within the rates above, otherwise
    0.0, the format's "unknown" (NaN, infinities, negatives and denormals included). */
constexpr double knownSampleRate (double headerRate) noexcept
{
    return headerRate >= kVoiceBusLowestRate && headerRate <= kVoiceBusHighestRate ? headerRate : 0.0;
}

/** Fills the whole segment with zero, then publishes the magic with a full barrier, so a
    reader that sees the magic also sees the cleared header and ring. */
void initialiseSegment (VoiceBusSegment& segment) noexcept;

/** "VellumtoneVoiceBus_A" .. "_H": bus numbers below 0 name A, above 7 name H. */
char voiceBusLetter (int bus) noexcept;

} // namespace vellumtone
