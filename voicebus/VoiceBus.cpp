#include "VoiceBus.h"

#include "ProcessFence.h"
#include "common/OsEntropy.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace vellumtone
{
namespace
{
    std::uint64_t drawSenderId()
    {
        // Odd, so that 0 keeps meaning "nobody has written since initialisation".
        return osRandom64() | 1u;
    }

    /** Scales samples by a level that moves from `level` towards goal (0 or 1) by step per
        sample and holds there; returns the level after the last sample. A level already at 1
        leaves the samples as they are. */
    float fadeTowards (float* samples, int n, float level, float goal, float step) noexcept
    {
        if (level == 1.0f && goal == 1.0f)
            return level;

        const float direction = goal > level ? step : -step;

        for (int i = 0; i < n; ++i)
        {
            const float moved = level + direction * static_cast<float> (i + 1);
            samples[i] *= goal > level ? std::min (goal, moved) : std::max (goal, moved);
        }

        const float last = level + direction * static_cast<float> (n);
        return goal > level ? std::min (goal, last) : std::max (goal, last);
    }
} // namespace

VoiceBus::VoiceBus (std::string prefix)
    : senderId (drawSenderId()), namePrefix (std::move (prefix)), lightWriterEntry (processFenceAvailable())
{
}

VoiceBus::~VoiceBus()
{
    close();
    // The host never processes while it destroys the processor, so whatever is still parked
    // can go now.
    releaseParkedMappings();
}

std::string VoiceBus::segmentName (int bus) const
{
    return namePrefix + voiceBusLetter (bus);
}

bool VoiceBus::waitForWriterToLeave() const noexcept
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double, std::milli> (maxWriterWaitMs);

    for (;;)
    {
        if (! writerInside.load (std::memory_order_seq_cst))
            return true;

        if (steady_clock::now() >= deadline)
            return false;

        std::this_thread::yield();
    }
}

void VoiceBus::releaseParkedMappings() noexcept
{
    for (auto& parked : parkedMappings)
        parked.reset();
}

void VoiceBus::parkOrUnmap (NamedSegment& old, bool writerGone) noexcept
{
    if (! old.isMapped())
        return;

    if (writerGone)
    {
        // Nobody is inside writeBlock and every later writer reads the new view, so neither
        // this mapping nor anything parked earlier can still be written.
        releaseParkedMappings();
        old.reset();
        return;
    }

    for (auto& parked : parkedMappings)
    {
        if (! parked.isMapped())
        {
            parked = std::move (old);
            return;
        }
    }

    // All parking slots taken by a writer that never comes back: keeping the mapping costs
    // 128 KiB of address space, unmapping it could crash the host.
    old.abandon();
}

void VoiceBus::close() noexcept
{
    // Hide the view first (seq_cst, paired with writeBlock's seq_cst entry), then see whether
    // a writer that read the old pointer is still inside. A retiring segment goes too: closing
    // does not wait for the copy's fade-out.
    view.store (nullptr, std::memory_order_seq_cst);
    retiring.store (nullptr, std::memory_order_seq_cst);
    mappedView.store (nullptr, std::memory_order_release);

    if (lightWriterEntry)
        heavyFence();   // stands in for the fence the writer skipped on entry

    const bool writerGone = waitForWriterToLeave();
    parkOrUnmap (retiredMapping, writerGone);
    parkOrUnmap (mapping, writerGone);
}

void VoiceBus::retireMapped() noexcept
{
    VoiceBusSegment* const current = view.load (std::memory_order_relaxed);   // only this thread stores it

    // Retiring before hiding: a writer that reads the view after this (null, or the next
    // segment) also reads the segment to fade out. A segment retired earlier whose fade-out
    // is still running is let go here; its copy is cut short.
    retiring.store (current, std::memory_order_seq_cst);
    view.store (nullptr, std::memory_order_seq_cst);
    mappedView.store (nullptr, std::memory_order_release);

    if (lightWriterEntry)
        heavyFence();

    const bool writerGone = waitForWriterToLeave();
    parkOrUnmap (retiredMapping, writerGone);

    // With the writer out, copyLive is what its last block left. A copy that is not live
    // stays so: no later block writes into the retiring segment, so it can go at once. A
    // stalled writer may still be mid-block on it: then it stays mapped, as a retiring one.
    if (current != nullptr && (! writerGone || copyLive.load (std::memory_order_acquire)))
    {
        retiredMapping = std::move (mapping);
        return;
    }

    retiring.store (nullptr, std::memory_order_seq_cst);
    parkOrUnmap (mapping, writerGone);
}

void VoiceBus::releaseRetired() noexcept
{
    // The writer gives the segment back after its last store into it (acq_rel), and never
    // touches it again.
    if (retiredMapping.isMapped() && retiring.load (std::memory_order_acquire) == nullptr)
        retiredMapping.reset();
}

bool VoiceBus::open (int bus)
{
    retireMapped();

    // The mismatch describes the segment that is mapped; a new bus starts from what its own
    // magic says, and a bus that could not be mapped has nothing to mismatch with.
    versionMismatch.store (false, std::memory_order_release);

    NamedSegment opened;
    const auto result = openNamedSegment (segmentName (bus).c_str(), kVoiceBusSegmentSize, opened);

    if (result == SegmentOpenResult::failed)
        return false;

    auto* segment = static_cast<VoiceBusSegment*> (opened.data());
    const auto magic = headerWord (segment->header.magic).load (std::memory_order_acquire);

    if (result == SegmentOpenResult::existed && magic == kVoiceBusMagic)
    {
        // Join as it is: writeIndex, blockCounter and the ring continue.
    }
    else if (result == SegmentOpenResult::existed && magic != 0)
    {
        raiseMismatch();
    }
    else
    {
        initialiseSegment (*segment);
    }

    mapping = std::move (opened);
    mappedBus = bus;
    mappedView.store (segment, std::memory_order_release);

    // A foreign segment is mapped for watching only: the writer never gets its address, so no
    // interleaving of a stalled block with a bus switch can store into it. The take-over
    // publishes it once the segment is ours.
    if (! versionMismatch.load (std::memory_order_relaxed))
        view.store (segment, std::memory_order_seq_cst);

    return true;
}

void VoiceBus::raiseMismatch() noexcept
{
    versionMismatch.store (true, std::memory_order_release);
    foreignActivity = -1;
    foreignActivityTimeMs = 0.0;
}

void VoiceBus::followMagic() noexcept
{
    VoiceBusSegment* const segment = mappedView.load (std::memory_order_acquire);

    if (segment == nullptr)
        return;

    const bool ours = headerWord (segment->header.magic).load (std::memory_order_acquire) == kVoiceBusMagic;
    const bool mismatch = versionMismatch.load (std::memory_order_acquire);

    if (! ours && ! mismatch)
    {
        // Another program (another format version's take-over, say) has made the segment its
        // own. The writer already checks the magic on every block; hiding the view as well
        // keeps the segment out of its reach until it is ours again.
        raiseMismatch();
        view.store (nullptr, std::memory_order_seq_cst);
    }
    else if (ours && mismatch)
    {
        // A sender of our version took the segment over: join it as it stands.
        versionMismatch.store (false, std::memory_order_release);
        view.store (segment, std::memory_order_seq_cst);
    }
}

bool VoiceBus::mapsItsNamedSegment() const noexcept
{
    return mapping.isMapped() && namedSegmentStillBacks (segmentName (mappedBus).c_str(), mapping);
}

bool VoiceBus::takeOverIfQuiet (double nowMs) noexcept
{
    VoiceBusSegment* const segment = mappedView.load (std::memory_order_acquire);

    if (! versionMismatch.load (std::memory_order_acquire) || segment == nullptr)
        return false;

    // Anything that still moves at offsets 24 and 32 means the other version is in use.
    auto& header = segment->header;
    const std::uint64_t activity = headerWord (header.blockCounter).load (std::memory_order_relaxed)
                                 + headerWord (header.receiverHeartbeat).load (std::memory_order_relaxed);

    if (static_cast<std::int64_t> (activity) != foreignActivity)
    {
        foreignActivity = static_cast<std::int64_t> (activity);
        foreignActivityTimeMs = nowMs;
        return false;
    }

    if (nowMs - foreignActivityTimeMs < takeOverQuietMs)
        return false;

    // The magic is published with a full barrier before the writer can see the segment at all,
    // so no block lands in the half-cleared segment.
    initialiseSegment (*segment);
    versionMismatch.store (false, std::memory_order_release);
    view.store (segment, std::memory_order_seq_cst);
    return true;
}

void VoiceBus::enterWriter() noexcept
{
    // Announce before reading the view: close() hides the view and then waits for this flag.
    // Only one thread processes a given instance at a time, so a flag is enough, and leaving
    // needs no locked instruction. Where the message thread can fence the whole process,
    // entering needs none either.
    if (lightWriterEntry)
    {
        writerInside.store (true, std::memory_order_relaxed);
        std::atomic_signal_fence (std::memory_order_seq_cst);
    }
    else
    {
        writerInside.store (true, std::memory_order_seq_cst);
    }
}

void VoiceBus::leaveWriter() noexcept
{
    writerInside.store (false, std::memory_order_release);
}

void VoiceBus::writeBlock (const float* samples, int numSamples, double rate) noexcept
{
    enterWriter();
    // One view for the whole block, read once.
    writeInto (view.load (std::memory_order_seq_cst), samples, numSamples, rate);
    leaveWriter();
}

void VoiceBus::sendBlock (float* samples, int numSamples, double rate, bool sending, int fadeLength) noexcept
{
    enterWriter();

    // The view first, then the retiring segment: open() stores them the other way round, so a
    // block that sees the next segment also sees the one still to fade out.
    VoiceBusSegment* const mapped = view.load (std::memory_order_seq_cst);
    VoiceBusSegment* const retired = retiring.load (std::memory_order_seq_cst);
    VoiceBusSegment* const target = retired != nullptr ? retired : mapped;

    if (! copyStarted)
    {
        // The first block starts the copy as it is, unless a switch came first: open() has let
        // go of a segment it retired while no block had run, so none may be written into it.
        copyStarted = true;
        copyTarget = target;
        copyLevel = sending && retired == nullptr ? 1.0f : 0.0f;
    }
    else if (target != copyTarget)
    {
        copyTarget = target;   // a segment new to the copy starts silent
        copyLevel = 0.0f;
    }

    const float goal = sending && retired == nullptr ? 1.0f : 0.0f;

    if (target != nullptr && samples != nullptr && numSamples > 0 && (copyLevel > 0.0f || goal > 0.0f))
    {
        copyLevel = fadeTowards (samples, numSamples, copyLevel, goal, 1.0f / static_cast<float> (std::max (1, fadeLength)));

        // The mismatch flag describes the mapped segment; a retiring one is checked by its magic.
        if (! writeInto (target, samples, numSamples, rate, retired == nullptr))
            copyLevel = 0.0f;   // refused: the copy starts afresh once the segment takes it
    }

    if (retired != nullptr && copyLevel == 0.0f)
    {
        VoiceBusSegment* expected = retired;
        retiring.compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
    }

    copyLive.store (retired == nullptr && copyLevel > 0.0f, std::memory_order_relaxed);   // published by leaving
    leaveWriter();
}

bool VoiceBus::writeInto (VoiceBusSegment* segment, const float* samples, int numSamples, double rate, bool heedMismatch) noexcept
{
    // The view is null for a foreign segment; the flag is checked as well (for the mapped
    // segment, which is what it describes) so that a mismatch raised some other way still
    // stops the block. The magic is read once per block, since another program may take the
    // segment over while we hold it: nothing is written into a segment that is not of our
    // format.
    if (segment == nullptr || samples == nullptr || numSamples < 0
        || (heedMismatch && versionMismatch.load (std::memory_order_acquire))
        || headerWord (segment->header.magic).load (std::memory_order_acquire) != kVoiceBusMagic)
        return false;

    auto& header = segment->header;

    const auto previousSender = headerWord (header.senderId).load (std::memory_order_relaxed);

    if (previousSender != 0 && previousSender != senderId)
        foreignSenderCount.fetch_add (1, std::memory_order_relaxed);

    headerWord (header.senderId).store (senderId, std::memory_order_relaxed);
    // 0.0 is the header's "unknown": a host's NaN, infinite or non-positive rate is not
    // passed on to the receiver.
    headerWord (header.sampleRate).store (rate > 0.0 && rate <= std::numeric_limits<double>::max() ? rate : 0.0,
                                          std::memory_order_relaxed);
    headerWord (header.blockCounter).fetch_add (1, std::memory_order_seq_cst);

    const auto w = headerWord (header.writeIndex).load (std::memory_order_relaxed);
    const auto n = static_cast<std::uint32_t> (numSamples);

    // Only the last ringSize samples of an oversized block survive its own wrap, so the
    // earlier ones need not be stored at all; the ring ends up the same.
    const std::uint32_t skip = n > kVoiceBusRingSize ? n - kVoiceBusRingSize : 0u;

    // The ring's ordering, by the language's rules. Readers copy slots while this block
    // overwrites them (a seqlock on writeIndex: copy, fence, check), so each slot is one
    // relaxed atomic word on both sides, and two orders carry the protocol:
    // - Every earlier store, the previous block's writeIndex and this block's blockCounter
    //   above all, comes before this block's samples: the release fence here pairs with
    //   the acquire fence a reader issues after its copy (RingCursor::read), so a reader
    //   that copied even one sample of this block finds writeIndex at least at w when it
    //   checks, and discards every slot this block may reach. Nothing else orders later
    //   stores after a release store; x86 keeps stores in order anyway, other processors
    //   do not.
    // - The samples come before the index that publishes them (the release store below,
    //   paired with a reader's acquire load before its copy).
    std::atomic_thread_fence (std::memory_order_release);

    storeRingSamples (*segment, w + skip, samples + skip, n - skip);

    headerWord (header.writeIndex).store (w + n, std::memory_order_release);

    return true;
}

} // namespace vellumtone
