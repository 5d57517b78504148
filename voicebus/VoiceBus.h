#pragma once

#include "NamedSegment.h"
#include "VoiceBusFormat.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace vellumtone
{

/** The sender's handle on one mapped voice bus segment.

    open/close run on the message thread, writeBlock on the audio thread. A bus switch never
    pulls a view away from a block in progress: writeBlock announces itself in writerInside
    before it reads the view, and open/close hide the view first and then wait (boundedly)
    until the writer is out. If a writer is stalled past that bound, the old mapping is
    parked and unmapped later, once a writer has been seen gone; so a store can never reach
    an unmapped page, and the audio thread never waits for anything.

    sendBlock fades the copy in and out so that no receiver hears it cut mid-waveform. A switch
    away from a bus whose copy is live does not unmap it at once: open() hands it to the writer
    as the retiring segment, the writer's next blocks fade the copy out there and then give it
    back (retiring becomes null), and only then does the copy fade in on the new bus. The
    message thread unmaps a given-back segment at its next open, close or releaseRetired.
*/
class VoiceBus
{
public:
    /** namePrefix is the contract's "VellumtoneVoiceBus_"; tests pass their own so that they
        never touch a user's real buses. */
    explicit VoiceBus (std::string namePrefix = kVoiceBusNamePrefix);
    ~VoiceBus();

    VoiceBus (const VoiceBus&) = delete;
    VoiceBus& operator= (const VoiceBus&) = delete;

    /** Maps the segment of bus (clamped to A..H), replacing what was mapped. Returns false and
        stays closed when the segment can't be had. Message thread only. */
    bool open (int bus);

    /** Unmaps without touching the segment's bytes. Message thread only. */
    void close() noexcept;

    /** True while a segment is mapped, also one of another format version that is not written. */
    bool isOpen() const noexcept { return mappedView.load (std::memory_order_acquire) != nullptr; }

    /** Appends one block; does nothing while closed or while the segment is of another
        format version. Real-time safe: no lock, no allocation, no system call. */
    void writeBlock (const float* samples, int numSamples, double sampleRate) noexcept;

    /** Appends one block of the send, fading the copy (scaling the samples in place): in over
        fadeLength samples where it starts (sending switched on, or a segment new to the
        copy), out where it stops (sending switched off), and across a bus switch out on the
        old segment before anything reaches the new one. Once faded out, nothing is written.
        The first block after construction starts the copy as it is. Audio thread; real-time
        safe like writeBlock. */
    void sendBlock (float* samples, int numSamples, double sampleRate, bool sending, int fadeLength) noexcept;

    /** Unmaps a segment that a bus switch retired, once the copy has faded out on it.
        Message thread; a periodic caller (the status poll) keeps such mappings short-lived. */
    void releaseRetired() noexcept;

    std::uint64_t getSenderId() const noexcept { return senderId; }
    std::int32_t getForeignSenderCount() const noexcept { return foreignSenderCount.load (std::memory_order_relaxed); }
    bool hasVersionMismatch() const noexcept { return versionMismatch.load (std::memory_order_acquire); }

    /** The mapped segment, for the message thread (status poll, tools, tests); nullptr while closed. */
    VoiceBusSegment* getSegment() const noexcept { return mappedView.load (std::memory_order_acquire); }

    /** Follows the mapped segment's magic, which another program may change while we hold it:
        a magic that is no longer ours raises the mismatch (nothing is written from then on);
        ours again, after a mismatch, joins the segment as it is, without initialising it.
        Message thread, before takeOverIfQuiet. */
    void followMagic() noexcept;

    /** Whether the bus's name still leads to the segment that is mapped. False once it was
        removed or replaced under us (POSIX names outlive their holders), or while closed.
        Message thread: it makes system calls. */
    bool mapsItsNamedSegment() const noexcept;

    /** While a foreign-version segment is mapped: records whether its words at offsets 24 and
        32 moved, and once they have stood still for takeOverQuietMs, initialises the segment
        and starts sending into it. Returns true when it took the segment over. Message thread. */
    bool takeOverIfQuiet (double nowMs) noexcept;

    /** A foreign-version segment is taken over after this long without activity. */
    static constexpr double takeOverQuietMs = 2000.0;

    /** The full segment name of a bus, e.g. "VellumtoneVoiceBus_C" for 2. */
    std::string segmentName (int bus) const;

    /** How long open/close wait for a stalled audio-thread block before parking the mapping. */
    static constexpr double maxWriterWaitMs = 250.0;

private:
    friend struct VoiceBusTestAccess;

    // view is what writeBlock stores through: null while closed and while the mapped segment
    // is of another format version.
    std::atomic<VoiceBusSegment*> view { nullptr };
    const std::uint64_t senderId;
    std::atomic<std::int32_t> foreignSenderCount { 0 };
    std::atomic<bool> versionMismatch { false };
    std::int64_t foreignActivity = -1;
    double foreignActivityTimeMs = 0.0;
    NamedSegment mapping;
    std::atomic<VoiceBusSegment*> mappedView { nullptr };   // whatever is mapped, for readers

    std::atomic<bool> writerInside { false };

    // The segment a switch took from the writer while the copy was live on it; the writer
    // fades the copy out there and then sets it to null. Its mapping is retiredMapping.
    std::atomic<VoiceBusSegment*> retiring { nullptr };
    NamedSegment retiredMapping;
    std::atomic<bool> copyLive { false };   // the copy on view is not (yet) faded out

    // The copy's fade, audio thread only: the segment it went to last and its level there.
    VoiceBusSegment* copyTarget = nullptr;
    float copyLevel = 0.0f;
    bool copyStarted = false;
    std::array<NamedSegment, 4> parkedMappings;
    const std::string namePrefix;
    const bool lightWriterEntry;   // a process-wide fence is available to close()
    int mappedBus = 0;

    bool writeInto (VoiceBusSegment*, const float* samples, int numSamples, double rate, bool heedMismatch = true) noexcept;
    void enterWriter() noexcept;
    void leaveWriter() noexcept;
    void retireMapped() noexcept;
    bool waitForWriterToLeave() const noexcept;
    void releaseParkedMappings() noexcept;
    void parkOrUnmap (NamedSegment& old, bool writerGone) noexcept;
    void raiseMismatch() noexcept;

    static_assert (std::atomic<VoiceBusSegment*>::is_always_lock_free);
    static_assert (std::atomic<std::int32_t>::is_always_lock_free);
    static_assert (std::atomic<bool>::is_always_lock_free);
};

} // namespace vellumtone
