#include "VoiceBusFormat.h"

#include <cstring>

namespace vellumtone
{

void initialiseSegment (VoiceBusSegment& segment) noexcept
{
    // Readers may be looking at the segment while it is cleared (a take-over, a reader that
    // made it), so every word they read is stored as the atomic word it is; the reserved bytes
    // nobody reads.
    auto& header = segment.header;
    headerWord (header.magic).store (0u, std::memory_order_relaxed);
    headerWord (header.writeIndex).store (0u, std::memory_order_relaxed);
    headerWord (header.sampleRate).store (0.0, std::memory_order_relaxed);
    headerWord (header.blockCounter).store (0u, std::memory_order_relaxed);
    headerWord (header.receiverHeartbeat).store (0u, std::memory_order_relaxed);
    headerWord (header.senderId).store (0u, std::memory_order_relaxed);
    std::memset (header.reserved8, 0, sizeof (header.reserved8));
    std::memset (header.reserved48, 0, sizeof (header.reserved48));

    // The header's zeros before the ring's, as a block's index before the next block's samples
    // (VoiceBus::writeInto): a reader that copied a cleared slot and then fences finds the
    // header cleared as well, and discards the copy.
    std::atomic_thread_fence (std::memory_order_release);

    for (std::uint32_t i = 0; i < kVoiceBusRingSize; ++i)
        ringSlot (segment, i).store (0.0f, std::memory_order_relaxed);

    headerWord (header.magic).store (kVoiceBusMagic, std::memory_order_seq_cst);
}

char voiceBusLetter (int bus) noexcept
{
    if (bus < 0)
        return 'A';

    return static_cast<char> ('A' + (bus > 7 ? 7 : bus));
}

} // namespace vellumtone
