// The C API's reader: a mapped segment, a cursor that reads it without torn samples, and the
// looks at the segment's words that notice each block as it lands (placed where the sender's
// blocks usually land), keep the heartbeat moving while the reader is being read, and measure
// the sender's clock. A thread waiting in voicebus_wait makes the looks itself, so that it wakes
// once for a block and nothing else wakes; the reader's watcher thread makes them while nobody
// waits (readers that poll with voicebus_read, the descriptor, the heartbeat). Nothing here runs
// on the sender's side, and the sender is never made to wait.

#include "ArrivalSchedule.h"
#include "ClockSnapshot.h"
#include "Doorbell.h"
#include "SenderClock.h"
#include "ReaderTiming.h"
#include "RingCursor.h"
#include "SegmentHandover.h"
#include "TakeoverAlarm.h"
#include "voicebus.h"
#include "common/OsEntropy.h"
#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>

#if defined (__linux__)
 #include <ctime>
 #include <pthread.h>
 #include <sched.h>
 #include <sys/prctl.h>
#endif

using namespace vellumtone;
using Clock = std::chrono::steady_clock;

namespace
{
    constexpr std::int64_t heartbeatPeriodNs = 8'000'000;        // a look this long after the last beat beats (the contract: <= 20 ms)
    constexpr std::int64_t heartbeatWakeNs = 14'000'000;         // nobody looked for this long: a look for the beat alone
    constexpr std::int64_t takeoverAfterNs = 1'000'000;          // a look the leaving waiter would have made, this late: the watcher's
    constexpr std::int64_t parkedNs = 1'000'000'000;             // the watcher's sleep while a thread waits and looks (the alarm ends it)
    constexpr std::int64_t readingLapseNs = 1'000'000'000;       // beat only while read within this
    constexpr std::int64_t activeNs = 150'000'000;               // "sender active", as the plug-in judges a receiver
    constexpr std::uint32_t defaultInFlight = 4096;              // until the sender's blocks are known

    std::int64_t nowNs() noexcept
    {
        // CLOCK_MONOTONIC on Linux, as voicebus_read_timed promises.
        return std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count();
    }

    // The watcher runs at the scheduling of the thread that opened the reader: opened from a
    // real-time thread, it stamps arrivals and wakes that thread without waiting behind
    // ordinary work. A new thread inherits its creator's policy, except where the creator's was
    // granted with SCHED_RESET_ON_FORK (PipeWire's real-time module and RTKit grant it that
    // way): so it is read from the kernel and set again. Where setting it is not allowed (no
    // RLIMIT_RTPRIO for it), the watcher runs as an ordinary thread.
    struct OpenerScheduling
    {
#if defined (__linux__)
        int policy = SCHED_OTHER;
        sched_param param {};

        static OpenerScheduling ofThisThread() noexcept
        {
            OpenerScheduling s;
            const int policy = ::sched_getscheduler (0);
            if (policy >= 0 && ::sched_getparam (0, &s.param) == 0)
                s.policy = policy;
            return s;
        }

        void apply() const noexcept
        {
            const int base = policy & ~SCHED_RESET_ON_FORK;
            if (base == SCHED_FIFO || base == SCHED_RR)
                ::pthread_setschedparam (::pthread_self(), policy, &param);
        }
#else
        static OpenerScheduling ofThisThread() noexcept { return {}; }
        void apply() const noexcept {}
#endif
    };

    // For the length of a wait, the waiting thread's sleeps end when asked (a look due at a
    // moment is made then), not up to its timer slack later (50 us unless set); the thread's own
    // slack is given back when the wait returns.
    class FineTimerSlack
    {
    public:
#if defined (__linux__)
        FineTimerSlack() noexcept : own (::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0))
        {
            if (own > 1)
                ::prctl (PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        }

        ~FineTimerSlack()
        {
            if (own > 1)
                ::prctl (PR_SET_TIMERSLACK, (unsigned long) own, 0, 0, 0);
        }

    private:
        const int own;
#endif
    };

    // A forked child inherits readers whose threads it does not have. Each reader remembers the
    // fork generation it was opened in; a child's is one more.
    std::atomic<std::uint32_t> forkGeneration { 0 };

#if defined (__linux__)
    [[maybe_unused]] const int forkHandlerInstalled = ::pthread_atfork (nullptr, nullptr, [] {
        forkGeneration.fetch_add (1, std::memory_order_relaxed);
    });
#endif

    int errorFor (SegmentFailure why) noexcept
    {
        switch (why)
        {
            case SegmentFailure::permission: return VOICEBUS_ERR_PERMISSION;
            case SegmentFailure::noSpace:    return VOICEBUS_ERR_NO_SPACE;
            case SegmentFailure::notRegular: return VOICEBUS_ERR_NOT_REGULAR;
            case SegmentFailure::none:
            case SegmentFailure::missing:
            case SegmentFailure::unusable:   return VOICEBUS_ERR_UNAVAILABLE;
        }
        return VOICEBUS_ERR_UNAVAILABLE;
    }

    template <typename T>
    T loadWord (const T& field) noexcept { return headerWord (const_cast<T&> (field)).load (std::memory_order_acquire); }

    // Blocks that landed between looks, from the header's block counter. The sender moves the
    // counter before the write position that publishes the block, so a move is taken only with
    // the position's: never lost between two looks, never counted twice. At most one block per
    // sample the position moved, so that a hostile counter cannot run the count up; a position
    // that went back (the segment initialised anew) starts the count again from there.
    class BlockTally
    {
    public:
        std::uint64_t landed (std::uint32_t writeIndex, std::uint64_t blockCounter) noexcept
        {
            const std::uint32_t step = writeIndex - index;
            if (! known)
            {
                index = writeIndex;
                counter = blockCounter;
                known = true;
                return 0;
            }

            if (step == 0)
                return 0;

            const std::uint64_t moved = blockCounter - counter;
            index = writeIndex;
            counter = blockCounter;
            return step < 0x80000000u && (std::int64_t) moved > 0 ? std::min<std::uint64_t> (moved, step) : 0;
        }

        /** Another segment: its words start the count again. */
        void forget() noexcept { known = false; }

    private:
        bool known = false;
        std::uint32_t index = 0;
        std::uint64_t counter = 0;
    };

    bool validBus (char bus, char& letter) noexcept
    {
        letter = (char) std::toupper ((unsigned char) bus);
        return letter >= 'A' && letter <= 'H';
    }
} // namespace

struct voicebus_reader
{
    const std::string name;
    const bool passive;
    const std::int64_t replacedCheckNs;   // a bus quiet this long is checked this often for a replaced segment
    const std::uint32_t openedInGeneration = forkGeneration.load (std::memory_order_relaxed);

    // The mapping in use, handed over by the watcher when it follows a replaced segment; the
    // one it replaced stays mapped while a call may still be looking at it.
    SegmentHandover segments;
    std::atomic<std::uint64_t> reopened { 0 };

    // The reading thread's own.
    RingCursor cursor;
    std::uint32_t cursorGeneration = 0;

    // Published by the watcher.
    std::atomic<std::uint32_t> inFlight { defaultInFlight };
    std::atomic<std::uint32_t> usualBlock { 0 };
    std::atomic<std::int64_t> lastMoveNs { 0 };
    std::atomic<std::int64_t> lastArrivalNs { 0 };
    std::atomic<std::uint32_t> lastArrivalIndex { 0 };
    std::atomic<double> driftRate { 0.0 };            // the header rate the clock belongs to
    ClockSnapshot clock;                               // the sender's clock, as last fitted
    std::atomic<std::uint64_t> senderId { 0 };

    // What noticing the blocks costs, for the statistics; each counted by the thread that does it.
    std::atomic<std::uint64_t> looks { 0 };
    std::atomic<std::uint64_t> heartbeatWakes { 0 };
    std::atomic<std::uint64_t> blocks { 0 };
    std::atomic<std::uint64_t> wakeups { 0 };

    // Where the reading thread has read to (its cursor's position), for the descriptor.
    std::atomic<std::uint32_t> readTo { 0 };

    // Reading activity, for the heartbeat.
    std::atomic<std::int64_t> lastCallNs { 0 };
    std::atomic<int> waiting { 0 };

    Doorbell arrival;        // voicebus_wait sleeps on it: rung at a block that another thread's look saw, an interrupt, a close
    Doorbell pending;        // readable while samples wait to be read: voicebus_get_fd
    std::atomic<bool> pendingRung { false };
    std::atomic<bool> fdWanted { false };   // voicebus_get_fd was called: only then is `pending` rung
    std::atomic<bool> interrupted { false };
    std::atomic<bool> closing { false };
    std::atomic<bool> running { true };
    TakeoverAlarm takeover;  // the watcher's sleep while a waiter looks; set by a waiter that leaves
    std::thread watcher;

    // The looks. One thread looks at a time, whoever holds the token (a waiter, or the watcher);
    // a thread that cannot take it does not look. The state of the looks is the holder's.
    std::atomic<bool> lookToken { false };
    std::atomic<std::int64_t> nextLookNs { 0 };   // when the next look is due, by the last one

    struct Looking
    {
        std::uint64_t beat = osRandom64() | 1u;
        std::int64_t lastBeat = 0;
        std::int64_t lastReplacedCheck = nowNs();
        ArrivalSchedule schedule;        // with the sender's clock, which every arrival goes to
        double fitRate = 0.0;
        std::uint64_t fitSender = 0;
        std::uint32_t largestStep = 0, steps = 0;
        BlockTally tally;
        bool fresh = true;
        bool forBeatOnly = false;        // the next look is due for the heartbeat alone
    } looking;

    voicebus_reader (std::string segmentName, NamedSegment m, bool isPassive, const ReaderTiming& timing)
        : name (std::move (segmentName)),
          passive (isPassive),
          replacedCheckNs (timing.replacedCheckNs),
          segments (std::move (m)),
          cursor (segments.latest())
    {
        readTo.store ((std::uint32_t) cursor.position(), std::memory_order_relaxed);
    }

    bool inThisProcess() const noexcept { return forkGeneration.load (std::memory_order_relaxed) == openedInGeneration; }

    /** The reading thread's view of the segment, for the length of use: joins a replacement
        the watcher handed over. */
    VoiceBusSegment& segmentForReading (const SegmentHandover::Use& use) noexcept
    {
        if (use.generation != cursorGeneration)
        {
            cursor.follow (use.segment(), use.joinAt());
            cursorGeneration = use.generation;
            readTo.store ((std::uint32_t) cursor.position(), std::memory_order_release);
        }

        return use.segment();
    }

    void noteCall() noexcept { lastCallNs.store (nowNs(), std::memory_order_relaxed); }

    /** Rings a doorbell that a thread of the caller's may be waiting on, and counts it. */
    void wake (Doorbell& bell) noexcept
    {
        wakeups.fetch_add (1, std::memory_order_relaxed);
        bell.ring();
    }

    /** Makes the look that is due, if no other thread is making one: true if it did. */
    bool tryLook (bool byWaiter) noexcept
    {
        if (lookToken.exchange (true, std::memory_order_acquire))
            return false;

        look (byWaiter);
        lookToken.store (false, std::memory_order_release);
        return true;
    }

    void look (bool byWaiter) noexcept;
    void watch();
    bool followReplacement();
};

// Follows a segment that was removed and made again under our mapping (POSIX names outlive
// their holders). Only an existing segment is joined: the sender makes a new one when it next
// sends.
bool voicebus_reader::followReplacement()
{
    if (! segments.releaseReplaced() || namedSegmentStillBacks (name.c_str(), segments.latestMapping()))
        return false;

    NamedSegment replacement;

    if (openExistingNamedSegment (name.c_str(), kVoiceBusSegmentSize, replacement) == SegmentOpenResult::failed)
        return false;

    const auto joinAt = loadWord (static_cast<VoiceBusSegment*> (replacement.data())->header.writeIndex);
    segments.handOver (std::move (replacement), joinAt);
    reopened.fetch_add (1, std::memory_order_relaxed);
    return true;
}

// One look at the segment's words, by the holder of the look token: the blocks that landed,
// the heartbeat when due, the sender's clock, the doorbells of the threads that wait, a segment
// replaced under us; and when the next look is due.
void voicebus_reader::look (bool byWaiter) noexcept
{
    auto& k = looking;
    segments.releaseReplaced();   // a mapping replaced earlier, once no call can be in it
    auto& segment = segments.latest();
    auto& header = segment.header;
    const bool isOurs = loadWord (header.magic) == kVoiceBusMagic;

    ArrivalSchedule::Look l;
    l.before = nowNs();
    l.writeIndex = loadWord (segment.header.writeIndex);
    l.blockCounter = loadWord (segment.header.blockCounter);
    l.after = nowNs();
    const std::int64_t now = l.after;

    // Looks first: a reader of the statistics that sees a heartbeat wake sees its look too.
    looks.fetch_add (1, std::memory_order_relaxed);
    if (k.forBeatOnly)
        heartbeatWakes.fetch_add (1, std::memory_order_release);

    if (! isOurs)
        k.tally.forget();
    else if (const auto landed = k.tally.landed (l.writeIndex, l.blockCounter); landed != 0)
        blocks.fetch_add (landed, std::memory_order_relaxed);

    // The only word a receiver writes, and only while the application reads: a receiver
    // that stopped reading is not "Connected". Never into a segment of another version: its
    // owner takes it over once its words go quiet, and a moving heartbeat would keep it busy.
    const bool reading = waiting.load (std::memory_order_relaxed) > 0
                      || now - lastCallNs.load (std::memory_order_relaxed) < readingLapseNs;
    const bool beating = ! passive && isOurs && reading;

    if (beating && now - k.lastBeat >= heartbeatPeriodNs)
    {
        headerWord (header.receiverHeartbeat).store (++k.beat, std::memory_order_relaxed);
        k.lastBeat = now;
    }

    // The other threads that wait: all of them, or all but the one looking.
    const bool othersWait = waiting.load (std::memory_order_seq_cst) > (byWaiter ? 1 : 0);
    const bool fdInUse = fdWanted.load (std::memory_order_relaxed);

    const std::uint64_t sender = loadWord (header.senderId);
    const double rate = knownSampleRate (loadWord (header.sampleRate));

    if (k.fresh || sender != k.fitSender || rate != k.fitRate)
    {
        // What the measures describe changed underneath them (or this is the first look).
        k.schedule.restart (l, rate);
        clock.publish (k.schedule.clock().estimate());
        driftRate.store (rate, std::memory_order_relaxed);
        inFlight.store (defaultInFlight, std::memory_order_relaxed);
        usualBlock.store (0, std::memory_order_relaxed);
        senderId.store (sender, std::memory_order_relaxed);
        k.largestStep = k.steps = 0;
        k.fitRate = rate;
        k.fitSender = sender;
        k.fresh = false;
    }
    else if (const auto arrived = k.schedule.observe (l))
    {
        lastMoveNs.store (now, std::memory_order_relaxed);

        if (isOurs && arrived->step != 0 && arrived->step < 0x80000000u)
        {
            // When the newest block landed, as well as the looks know it. A look that came where
            // blocks usually land, a while after the block, does not stamp it with the look's own
            // time: the sender's clock's moment for it (its fitted line once known, else the floor
            // it is expected on) does, within what the looks proved (after the look that last saw
            // nothing, by the look that saw it).
            const std::uint32_t usual = k.schedule.usualBlock();
            const std::uint32_t lastStart = l.writeIndex - (usual != 0 && usual <= arrived->step ? usual : arrived->step);
            const auto& fitted = k.schedule.clock().estimate();
            const auto expected = fitted.state == VOICEBUS_CLOCK_KNOWN
                                      ? std::optional<std::int64_t> (fitted.anchor_ns + (std::int64_t) std::llround (
                                            (double) (std::int32_t) (lastStart - fitted.anchor_index) * 1e9 / fitted.samples_per_second))
                                      : k.schedule.clock().expectedAt (lastStart);
            // A narrow stamp is its own best time: the look that saw the block came within a
            // fine step of its landing. A reader that times every block takes the earliest of
            // its stamps as the line (a resampling bridge does): a stamp may be late for it,
            // never early, so it always gets the look's own time, which is never before the
            // block landed; the clock's moment may be.
            const bool lookTime = arrived->measurable || k.schedule.everyBlockProbed();
            lastArrivalNs.store (expected && ! lookTime ? std::clamp (*expected, arrived->earliest, arrived->latest)
                                                        : arrived->latest,
                                 std::memory_order_relaxed);
            lastArrivalIndex.store (l.writeIndex, std::memory_order_release);

            // A waiter that is looking sees the block by itself; only the others are woken.
            if (othersWait)
                wake (arrival);

            if (fdInUse)
            {
                pendingRung.store (true, std::memory_order_release);
                wake (pending);
            }

            // The in-flight bound: the largest single block seen, learned only from steps
            // that were one block (blockCounter moved by exactly one), so that neither two
            // blocks seen as one nor a hostile jump of writeIndex can widen it for good.
            if (arrived->oneBlock)
            {
                k.largestStep = std::max (k.largestStep, arrived->step);
                if (++k.steps >= 8)
                    inFlight.store (k.largestStep, std::memory_order_relaxed);
            }

            usualBlock.store (k.schedule.usualBlock(), std::memory_order_relaxed);

            // The sender's clock took the arrival; its fit is computed about every half second
            // and published: statistics are then a load, not a fit.
            if (k.schedule.refitDue (now))
            {
                k.schedule.refit();
                clock.publish (k.schedule.clock().estimate());
            }
        }
        else if (arrived->step >= 0x80000000u)
        {
            k.fresh = true;   // writeIndex went back: initialised anew
        }
    }

    // The descriptor is readable while the bus holds samples the application has not read,
    // whichever look first saw them (the first look after open, or after a restart, takes
    // no arrival, and the descriptor may be asked for after the samples came).
    if (fdInUse && isOurs && l.writeIndex != readTo.load (std::memory_order_acquire) && ! pendingRung.load (std::memory_order_acquire))
    {
        pendingRung.store (true, std::memory_order_release);
        wake (pending);
    }

    // A quiet bus may have been replaced under us.
    if (now - lastMoveNs.load (std::memory_order_relaxed) > replacedCheckNs && now - k.lastReplacedCheck > replacedCheckNs)
    {
        k.lastReplacedCheck = now;
        if (followReplacement())
        {
            k.fresh = true;
            k.tally.forget();
            wake (arrival);   // a waiter re-checks against the new segment
            k.forBeatOnly = false;
            nextLookNs.store (now, std::memory_order_release);
            return;
        }
    }

    // The heartbeat rides on the looks: a look of its own only once no other came for
    // heartbeatWakeNs, which leaves the contract's 20 ms for a late wake-up.
    const auto scheduled = k.schedule.nextLook (now);
    auto next = scheduled;

    if (beating)
        next = std::min (next, k.lastBeat + heartbeatWakeNs);

    k.forBeatOnly = next < scheduled;
    nextLookNs.store (std::max (next, now), std::memory_order_release);
}

// The watcher looks while no thread waits; while one does, that thread looks, and the watcher
// sleeps until it leaves and then misses a look (the takeover alarm).
void voicebus_reader::watch()
{
#if defined (__linux__)
    ::prctl (PR_SET_TIMERSLACK, 1UL, 0, 0, 0);   // this thread's sleeps end when asked, not up to 50 us later
#endif

    while (running.load (std::memory_order_acquire))
    {
        if (waiting.load (std::memory_order_seq_cst) > 0)
        {
            takeover.sleepUntil (nowNs() + parkedNs);
            continue;
        }

        if (nowNs() >= nextLookNs.load (std::memory_order_acquire))
            tryLook (false);

        takeover.sleepUntil (nextLookNs.load (std::memory_order_acquire));
    }
}

namespace
{
    int openReader (const std::string& name, unsigned flags, const ReaderTiming& timing, voicebus_reader** out)
    {
        if (out == nullptr)
            return VOICEBUS_ERR_ARGUMENT;

        *out = nullptr;
        NamedSegment mapping;
        SegmentFailure why = SegmentFailure::none;
        const auto result = (flags & VOICEBUS_OPEN_EXISTING) != 0
                                ? openExistingNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping, &why)
                                : openNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping, &why);

        if (result == SegmentOpenResult::failed)
            return errorFor (why);

        auto& segment = *static_cast<VoiceBusSegment*> (mapping.data());
        const auto magic = loadWord (segment.header.magic);
        const bool passive = (flags & VOICEBUS_OPEN_PASSIVE) != 0;

        if (magic != 0 && magic != kVoiceBusMagic)
            return VOICEBUS_ERR_FOREIGN;   // mapping goes with it; nothing was written

        // A reader that made the segment prepares it as the plug-in would, so that the plug-in
        // joins it as it is. One that found it unprepared leaves it to whoever is preparing it.
        if (result == SegmentOpenResult::created && ! passive)
            initialiseSegment (segment);

        auto* reader = new (std::nothrow) voicebus_reader (name, std::move (mapping), passive, timing);

        if (reader == nullptr)
            return VOICEBUS_ERR_MEMORY;

        reader->noteCall();   // an application opens a reader to read it: it counts as reading from here
        reader->looking.schedule.probeEveryBlock ((flags & VOICEBUS_OPEN_EVERY_BLOCK_TIMED) != 0);   // before the watcher starts

        if (! reader->arrival.isValid() || ! reader->pending.isValid() || ! reader->takeover.isValid())
        {
            delete reader;
            return VOICEBUS_ERR_MEMORY;
        }

        const auto opener = OpenerScheduling::ofThisThread();

        try
        {
            reader->watcher = std::thread ([reader, opener] {
                opener.apply();
                reader->watch();
            });
        }
        catch (...)
        {
            delete reader;
            return VOICEBUS_ERR_THREAD;
        }

        *out = reader;
        return VOICEBUS_OK;
    }

    // The checks every call on a reader starts with.
    int usable (const voicebus_reader* r) noexcept
    {
        if (r == nullptr || ! r->inThisProcess())
            return VOICEBUS_ERR_ARGUMENT;
        return VOICEBUS_OK;
    }

    // The header's rate, where the segment is ours and the rate one hosts run at; else 0.
    double rateOf (const VoiceBusSegment& segment) noexcept
    {
        return loadWord (segment.header.magic) == kVoiceBusMagic ? knownSampleRate (loadWord (segment.header.sampleRate)) : 0.0;
    }

    // The clock as last fitted, for the header's rate as it stands: a fit of another rate (the
    // header changed since) is no figure for this one.
    voicebus_clock clockFor (const voicebus_reader* r, double headerRate) noexcept
    {
        auto c = r->clock.read();
        if (r->driftRate.load (std::memory_order_relaxed) != headerRate && c.state == VOICEBUS_CLOCK_KNOWN)
        {
            c.state = headerRate > 0.0 ? VOICEBUS_CLOCK_NO_SENDER : VOICEBUS_CLOCK_UNKNOWN_RATE;
            c.samples_per_second = c.drift_ppm = c.uncertainty_ppm = c.phase_uncertainty_ns = std::nan ("");
        }
        return c;
    }

    // What the magic says about reading now: 0 to go on, 1 for "nothing yet", or an error.
    int formatState (const VoiceBusSegment& segment) noexcept
    {
        const auto magic = loadWord (segment.header.magic);
        if (magic == kVoiceBusMagic)
            return 0;
        return magic == 0 ? 1 : VOICEBUS_ERR_FOREIGN;
    }

    long readInto (voicebus_reader* r, float* dst, long maxSamples, std::uint64_t* position, std::int64_t* arrivalNs) noexcept
    {
        if (const int error = usable (r); error != VOICEBUS_OK)
            return error;

        if (maxSamples < 0 || (dst == nullptr && maxSamples > 0))
            return VOICEBUS_ERR_ARGUMENT;

        r->noteCall();
        const auto use = r->segments.use();   // to the end: the cursor reads the segment up to the return
        auto& segment = r->segmentForReading (use);

        if (const int state = formatState (segment); state != 0)
            return state < 0 ? state : 0;

        const auto max = (std::uint32_t) std::min<long> (maxSamples, kVoiceBusRingSize);
        const auto inFlight = r->inFlight.load (std::memory_order_relaxed);
        const auto n = r->cursor.read (dst, max, inFlight);
        r->readTo.store ((std::uint32_t) r->cursor.position(), std::memory_order_release);

        // The descriptor goes quiet once nothing is left. Cleared only when it was rung, so an
        // ordinary read makes no system call; a block that lands meanwhile rings it again.
        if (r->cursor.readable (inFlight) == 0 && r->pendingRung.exchange (false, std::memory_order_acq_rel))
        {
            r->pending.clear();
            if (r->cursor.readable (inFlight) > 0)
            {
                r->pendingRung.store (true, std::memory_order_release);
                r->wake (r->pending);
            }
        }

        if (position != nullptr)
            *position = n > 0 ? r->cursor.lastReadPosition() : r->cursor.position();

        if (arrivalNs != nullptr)
        {
            // A block the watcher has not noticed yet arrived by now at the latest.
            const bool noticed = (std::int32_t) (r->lastArrivalIndex.load (std::memory_order_acquire) - r->cursor.writeIndex()) >= 0;
            *arrivalNs = noticed ? r->lastArrivalNs.load (std::memory_order_relaxed) : nowNs();
        }

        return (long) n;
    }
} // namespace

int vellumtone::openReaderTimed (const char* segmentName, unsigned flags, const ReaderTiming& timing, voicebus_reader** out) noexcept
{
    if (segmentName == nullptr || *segmentName == '\0'
        || (flags & ~(unsigned) (VOICEBUS_OPEN_EXISTING | VOICEBUS_OPEN_PASSIVE | VOICEBUS_OPEN_EVERY_BLOCK_TIMED)) != 0)
    {
        if (out != nullptr)
            *out = nullptr;
        return VOICEBUS_ERR_ARGUMENT;
    }

    try
    {
        return openReader (segmentName, flags, timing, out);
    }
    catch (const std::bad_alloc&)
    {
        return VOICEBUS_ERR_MEMORY;
    }
}

extern "C"
{

const char* voicebus_version (void)
{
    return VOICEBUS_VERSION_STRING;
}

int voicebus_open (char bus, voicebus_reader** out)
{
    char letter = 0;

    if (! validBus (bus, letter))
    {
        if (out != nullptr)
            *out = nullptr;
        return VOICEBUS_ERR_ARGUMENT;
    }

    try
    {
        return openReader (std::string (kVoiceBusNamePrefix) + letter, 0, ReaderTiming {}, out);
    }
    catch (const std::bad_alloc&)   // nothing is thrown across the C interface
    {
        return VOICEBUS_ERR_MEMORY;
    }
}

int voicebus_open_named (const char* segmentName, unsigned flags, voicebus_reader** out)
{
    return openReaderTimed (segmentName, flags, ReaderTiming {}, out);
}

long voicebus_read (voicebus_reader* r, float* dst, long maxSamples)
{
    return readInto (r, dst, maxSamples, nullptr, nullptr);
}

long voicebus_read_timed (voicebus_reader* r, float* dst, long maxSamples, uint64_t* firstSamplePosition, int64_t* lastArrivalNs)
{
    return readInto (r, dst, maxSamples, firstSamplePosition, lastArrivalNs);
}

long voicebus_wait (voicebus_reader* r, long minSamples, int timeoutMs)
{
    if (const int error = usable (r); error != VOICEBUS_OK)
        return error;

    if (minSamples < 0 || minSamples > VOICEBUS_RING_SAMPLES / 2)
        return VOICEBUS_ERR_ARGUMENT;

    // Counted in before anything else, so that close waits for this call to leave, and so
    // that a look made by another thread from here on rings for this one.
    r->waiting.fetch_add (1, std::memory_order_seq_cst);
    const FineTimerSlack fineSleeps;
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds (timeoutMs);
    const auto need = (std::uint32_t) minSamples;
    long result = VOICEBUS_ERR_TIMEOUT;

    for (;;)
    {
        if (r->interrupted.exchange (false, std::memory_order_acq_rel) || r->closing.load (std::memory_order_acquire))
        {
            result = VOICEBUS_ERR_INTERRUPTED;
            break;
        }

        // A look that is due is made before the samples are counted: it stamps the block that
        // the count would find, and says when the next look is due.
        bool lookBusy = false;

        if (nowNs() >= r->nextLookNs.load (std::memory_order_acquire))
            lookBusy = ! r->tryLook (true);

        // Read before the samples are counted: a look that saw a block published its next
        // moment after seeing it, so a moment read here that is the new one comes with the block.
        const auto nextLook = r->nextLookNs.load (std::memory_order_acquire);

        {
            // Held for the count only, never across a look or the sleep.
            const auto use = r->segments.use();
            auto& segment = r->segmentForReading (use);

            if (const int state = formatState (segment); state < 0)
            {
                result = state;
                break;
            }
            else if (state == 0)
            {
                const std::uint32_t n = r->cursor.readable (r->inFlight.load (std::memory_order_relaxed));

                if (n >= need && (n > 0 || need == 0))
                {
                    result = (long) n;
                    break;
                }
            }
        }

        const auto now = Clock::now();

        if (now >= deadline)
            break;

        // This thread looks when a look is due; the sleep until the next one ends at once for
        // a block another thread's look saw, an interrupt or a close. Another thread that is
        // looking right now rings when it sees a block.
        auto wakeAt = std::min (deadline, now + std::chrono::milliseconds (100));

        if (lookBusy)
            wakeAt = std::min (wakeAt, now + std::chrono::nanoseconds (ArrivalSchedule::fineStep));
        else
            wakeAt = std::min (wakeAt, Clock::time_point (std::chrono::nanoseconds (nextLook)));

        if (r->arrival.waitUntil (wakeAt))
            r->arrival.clear();   // after the wake, before the next count: a ring after it is kept
    }

    r->noteCall();

    // Leaving: should nobody look in this thread's place, the watcher takes over just after the
    // look this thread would have made next (a watcher that still finds a waiter sleeps on).
    // Before the count goes down: from there on, a close may free the reader.
    r->takeover.set (r->nextLookNs.load (std::memory_order_acquire) + takeoverAfterNs);
    r->waiting.fetch_sub (1, std::memory_order_seq_cst);
    return result;
}

void voicebus_interrupt (voicebus_reader* r)
{
    if (usable (r) != VOICEBUS_OK)
        return;

    r->interrupted.store (true, std::memory_order_release);
    r->arrival.ring();
}

int voicebus_get_fd (voicebus_reader* r)
{
    if (const int error = usable (r); error != VOICEBUS_OK)
        return error;

    const int fd = r->pending.descriptor();

    // From here on the looks ring it (the next one for samples that already wait).
    if (fd >= 0)
        r->fdWanted.store (true, std::memory_order_relaxed);

    return fd >= 0 ? fd : VOICEBUS_ERR_UNAVAILABLE;
}

int voicebus_get_stats (const voicebus_reader* r, voicebus_stats* out, size_t outSize)
{
    if (const int error = usable (r); error != VOICEBUS_OK)
        return error;

    if (out == nullptr || outSize == 0)
        return VOICEBUS_ERR_ARGUMENT;

    const auto use = r->segments.use();
    const auto& segment = use.segment();
    const bool ours = loadWord (segment.header.magic) == kVoiceBusMagic;
    const double rate = rateOf (segment);
    const auto movedNs = r->lastMoveNs.load (std::memory_order_relaxed);

    voicebus_stats s {};
    s.sample_rate = rate;
    s.received = r->cursor.received.load (std::memory_order_relaxed);
    s.lost = r->cursor.lost.load (std::memory_order_relaxed);
    s.sender_active = movedNs > 0 && nowNs() - movedNs < activeNs ? 1 : 0;
    const auto clock = clockFor (r, rate);
    s.drift_ppm = clock.drift_ppm;
    s.drift_uncertainty_ppm = clock.uncertainty_ppm;
    s.clock_state = clock.state;
    s.sender_id = ours ? loadWord (segment.header.senderId) : 0;
    s.block_size = (long) r->usualBlock.load (std::memory_order_relaxed);
    s.reopened = r->reopened.load (std::memory_order_relaxed);
    s.heartbeat_wakes = r->heartbeatWakes.load (std::memory_order_acquire);   // before looks: never more than they
    s.looks = r->looks.load (std::memory_order_relaxed);
    s.blocks = r->blocks.load (std::memory_order_relaxed);
    s.wakeups = r->wakeups.load (std::memory_order_relaxed);

    // A caller built against an older, shorter struct gets the fields it knows.
    std::memcpy (out, &s, std::min (outSize, sizeof (s)));
    return VOICEBUS_OK;
}

int voicebus_get_clock (const voicebus_reader* r, voicebus_clock* out, size_t outSize)
{
    if (const int error = usable (r); error != VOICEBUS_OK)
        return error;

    if (out == nullptr || outSize == 0)
        return VOICEBUS_ERR_ARGUMENT;

    const auto use = r->segments.use();
    const auto c = clockFor (r, rateOf (use.segment()));
    std::memcpy (out, &c, std::min (outSize, sizeof (c)));
    return VOICEBUS_OK;
}

const char* voicebus_clock_state_text (int state)
{
    switch (state)
    {
        case VOICEBUS_CLOCK_KNOWN:        return "known";
        case VOICEBUS_CLOCK_NO_SENDER:    return "nothing has arrived from the sender yet";
        case VOICEBUS_CLOCK_UNKNOWN_RATE: return "the sender's rate is none that hosts run at";
        case VOICEBUS_CLOCK_TOO_SHORT:    return "too short a stretch of arrivals to tell the rate yet";
        case VOICEBUS_CLOCK_UNEVEN:       return "the arrivals are too uneven to tell the rate";
        case VOICEBUS_CLOCK_OUT_OF_RANGE: return "the arrivals fit no clock near the sender's rate";
        default:                          return "unknown clock state";
    }
}

void voicebus_close (voicebus_reader* r)
{
    if (r == nullptr)
        return;

    if (! r->inThisProcess())
    {
        // A forked child: the watcher thread is not in this process, and its locks and
        // descriptors are copies. Unmapping is all that can be done safely; the rest is left.
        r->segments.releaseAll();
        return;
    }

    // A wait in progress on another thread returns first; only then is the reader freed.
    r->closing.store (true, std::memory_order_release);
    r->arrival.ring();

    while (r->waiting.load (std::memory_order_acquire) > 0)
        std::this_thread::sleep_for (std::chrono::microseconds (200));

    r->running.store (false, std::memory_order_release);
    r->takeover.set (nowNs());   // ends the watcher's sleep at once

    if (r->watcher.joinable())
        r->watcher.join();

    delete r;
}

int voicebus_probe (char bus, voicebus_bus_info* out, size_t outSize)
{
    char letter = 0;

    if (! validBus (bus, letter) || out == nullptr || outSize == 0)
        return VOICEBUS_ERR_ARGUMENT;

    voicebus_bus_info info {};
    NamedSegment mapping;
    SegmentFailure why = SegmentFailure::none;
    const std::string name = std::string (kVoiceBusNamePrefix) + letter;

    try
    {
        if (openNamedSegmentReadOnly (name.c_str(), kVoiceBusSegmentSize, mapping, &why) == SegmentOpenResult::failed)
        {
            if (why != SegmentFailure::missing)
                return errorFor (why);
        }
        else
        {
            const auto& header = static_cast<const VoiceBusSegment*> (mapping.data())->header;
            const auto magic = loadWord (header.magic);
            info.exists = 1;
            info.format = magic == kVoiceBusMagic ? VOICEBUS_FORMAT_OK
                        : magic == 0              ? VOICEBUS_FORMAT_UNINITIALISED
                                                  : VOICEBUS_FORMAT_FOREIGN;

            if (info.format == VOICEBUS_FORMAT_OK)
            {
                info.sample_rate = knownSampleRate (loadWord (header.sampleRate));
                info.sender_id = loadWord (header.senderId);
                info.write_index = loadWord (header.writeIndex);
                info.block_counter = loadWord (header.blockCounter);
                info.heartbeat = loadWord (header.receiverHeartbeat);
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        return VOICEBUS_ERR_MEMORY;
    }

    std::memcpy (out, &info, std::min (outSize, sizeof (info)));
    return VOICEBUS_OK;
}

const char* voicebus_strerror (int error)
{
    switch (error)
    {
        case VOICEBUS_OK:              return "no error";
        case VOICEBUS_ERR_ARGUMENT:    return "invalid argument";
        case VOICEBUS_ERR_MEMORY:      return "out of memory";
        case VOICEBUS_ERR_UNAVAILABLE: return "the voice bus segment can't be opened (missing, too short, or refused by the system)";
        case VOICEBUS_ERR_FOREIGN:     return "the voice bus segment belongs to another version of the format";
        case VOICEBUS_ERR_TIMEOUT:     return "timed out";
        case VOICEBUS_ERR_THREAD:      return "the reader's thread could not be started";
        case VOICEBUS_ERR_INTERRUPTED: return "interrupted";
        case VOICEBUS_ERR_PERMISSION:  return "the voice bus segment belongs to another user";
        case VOICEBUS_ERR_NO_SPACE:    return "no space left for shared memory (/dev/shm is full)";
        case VOICEBUS_ERR_NOT_REGULAR: return "the voice bus name is not a regular file (a FIFO, a directory or a link)";
        default:                       return "unknown error";
    }
}

} // extern "C"
