// The C API's reader: a mapped segment, a cursor that reads it without torn samples, and a
// watcher thread that keeps the heartbeat moving, notices each block as it lands (learning the
// sender's rhythm so it can sleep until just before the next one), and measures the sender's
// clock. Nothing here runs on the sender's side, and the sender is never made to wait.

#include "DriftEstimator.h"
#include "RingCursor.h"
#include "voicebus.h"
#include "common/OsEntropy.h"
#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

using namespace vellumtone;
using Clock = std::chrono::steady_clock;

namespace
{
    constexpr auto heartbeatPeriod = std::chrono::milliseconds (8);    // the contract asks for <= 20 ms
    constexpr auto coarsePoll = std::chrono::milliseconds (2);         // while the rhythm is unknown
    constexpr auto idlePoll = std::chrono::milliseconds (10);          // while nothing arrives
    constexpr auto finePoll = std::chrono::microseconds (250);         // around an expected block
    constexpr auto earlyWake = std::chrono::microseconds (700);        // how long before it to start
    constexpr double gapSeconds = 0.5;                                 // a silence this long restarts the clock fit
    constexpr double activeSeconds = 0.15;                             // "sender active" window, as the plug-in judges a receiver

    double secondsSince (Clock::time_point origin, Clock::time_point t)
    {
        return std::chrono::duration<double> (t - origin).count();
    }
} // namespace

struct voicebus_reader
{
    NamedSegment mapping;
    VoiceBusSegment* segment = nullptr;
    RingCursor cursor;
    bool passive = false;

    // Written by the watcher, read by the reading thread.
    std::atomic<std::uint32_t> largestBlock { 4096 };   // until the first blocks have been seen
    std::atomic<std::int64_t> lastMoveNs { 0 };         // when the sender's words last moved

    mutable std::mutex mutex;               // guards the estimator and the wait condition
    std::condition_variable arrived;
    DriftEstimator drift;
    double driftRate = 0.0;                 // the header rate the fit belongs to

    std::atomic<bool> running { true };
    std::thread watcher;
    const Clock::time_point origin = Clock::now();

    voicebus_reader (NamedSegment m, bool isPassive)
        : mapping (std::move (m)),
          segment (static_cast<VoiceBusSegment*> (mapping.data())),
          cursor (*segment),
          passive (isPassive)
    {
    }

    template <typename T>
    T load (T& field) const noexcept { return headerWord (field).load (std::memory_order_acquire); }

    bool ours() const noexcept { return load (segment->header.magic) == kVoiceBusMagic; }

    void watch();
};

void voicebus_reader::watch()
{
    auto& header = segment->header;
    std::uint64_t beat = osRandom64() | 1u;
    auto nextBeat = Clock::now();

    std::uint32_t lastIndex = load (header.writeIndex);
    std::uint64_t lastBlocks = load (header.blockCounter);
    std::uint64_t lastSender = load (header.senderId);
    std::uint64_t unwrapped = 0;
    Clock::time_point lastArrival {};
    double period = 0.0;   // seconds between blocks, learned
    std::uint32_t largestDelta = 0, steps = 0;

    while (running.load (std::memory_order_relaxed))
    {
        const auto now = Clock::now();
        const bool isOurs = ours();

        // The only word a receiver writes. Never into a segment of another version: its owner
        // takes it over once its words go quiet, and a moving heartbeat would keep it busy.
        if (! passive && isOurs && now >= nextBeat)
        {
            headerWord (header.receiverHeartbeat).store (++beat, std::memory_order_relaxed);
            nextBeat = now + heartbeatPeriod;
        }

        const std::uint32_t index = load (header.writeIndex);
        const std::uint64_t blocks = load (header.blockCounter);

        if (index != lastIndex || blocks != lastBlocks)
            lastMoveNs.store (std::chrono::duration_cast<std::chrono::nanoseconds> (now - origin).count(), std::memory_order_relaxed);

        if (index != lastIndex && isOurs)
        {
            const std::uint32_t delta = index - lastIndex;
            const std::uint64_t sender = load (header.senderId);
            const double rate = load (header.sampleRate);
            const double sinceLast = lastArrival == Clock::time_point {} ? 1e9 : secondsSince (lastArrival, now);

            {
                std::lock_guard<std::mutex> lock (mutex);

                // Start the clock fit afresh whenever what it measures changed underneath it.
                if (delta > 0x80000000u || sender != lastSender || rate != driftRate || sinceLast > gapSeconds)
                {
                    drift.reset();
                    driftRate = rate;
                    unwrapped = 0;
                    period = 0.0;
                }
                else
                {
                    unwrapped += delta;

                    // The largest step seen: a block the sender may be writing right now can
                    // reach that far past writeIndex. Two blocks seen as one only make it
                    // more careful.
                    largestDelta = std::max (largestDelta, delta);
                    if (++steps >= 8)
                        largestBlock.store (largestDelta, std::memory_order_relaxed);

                    period = period == 0.0 ? sinceLast : 0.9 * period + 0.1 * std::min (sinceLast, 4.0 * period);
                }

                drift.add (secondsSince (origin, now), unwrapped);
            }

            arrived.notify_all();
            lastIndex = index;
            lastSender = sender;
            lastArrival = now;
        }
        else if (index != lastIndex)
        {
            lastIndex = index;
        }

        lastBlocks = blocks;

        // Sleep until just before the next block is due (and no later than the next beat);
        // around the expected moment, look often, so a block is noticed soon after it lands.
        // A bus that has been quiet for a second is looked at less often (status watches eight).
        const bool quiet = lastArrival == Clock::time_point {} || now - lastArrival > std::chrono::seconds (1);
        auto wake = now + (quiet ? idlePoll : coarsePoll);

        if (period > 0.0 && lastArrival != Clock::time_point {})
        {
            const auto expected = lastArrival + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (period));

            if (now < expected - earlyWake)
                wake = expected - earlyWake;
            else if (now < expected + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (period)))
                wake = now + finePoll;
        }

        if (! passive)
            wake = std::min (wake, nextBeat);

        std::this_thread::sleep_until (wake);
    }
}

namespace
{
    int openReader (const std::string& name, unsigned flags, voicebus_reader** out)
    {
        if (out == nullptr)
            return VOICEBUS_ERR_ARGUMENT;

        *out = nullptr;
        NamedSegment mapping;
        const auto result = (flags & VOICEBUS_OPEN_EXISTING) != 0
                                ? openExistingNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping)
                                : openNamedSegment (name.c_str(), kVoiceBusSegmentSize, mapping);

        if (result == SegmentOpenResult::failed)
            return VOICEBUS_ERR_UNAVAILABLE;

        auto& segment = *static_cast<VoiceBusSegment*> (mapping.data());
        const auto magic = headerWord (segment.header.magic).load (std::memory_order_acquire);
        const bool passive = (flags & VOICEBUS_OPEN_PASSIVE) != 0;

        if (magic != 0 && magic != kVoiceBusMagic)
            return VOICEBUS_ERR_FOREIGN;   // mapping goes with it; nothing was written

        // A reader that comes first prepares the segment as the plug-in would, so that the
        // plug-in joins it as it is.
        if (magic == 0 && ! passive)
            initialiseSegment (segment);

        auto* reader = new (std::nothrow) voicebus_reader (std::move (mapping), passive);

        if (reader == nullptr)
            return VOICEBUS_ERR_MEMORY;

        try
        {
            reader->watcher = std::thread ([reader] { reader->watch(); });
        }
        catch (...)
        {
            delete reader;
            return VOICEBUS_ERR_THREAD;
        }

        *out = reader;
        return VOICEBUS_OK;
    }
} // namespace

extern "C"
{

int voicebus_open (char bus, voicebus_reader** out)
{
    const char letter = (char) std::toupper ((unsigned char) bus);

    if (letter < 'A' || letter > 'H')
    {
        if (out != nullptr)
            *out = nullptr;
        return VOICEBUS_ERR_ARGUMENT;
    }

    try
    {
        return openReader (std::string (kVoiceBusNamePrefix) + letter, 0, out);
    }
    catch (const std::bad_alloc&)   // nothing is thrown across the C interface
    {
        return VOICEBUS_ERR_MEMORY;
    }
}

int voicebus_open_named (const char* segmentName, unsigned flags, voicebus_reader** out)
{
    if (segmentName == nullptr || *segmentName == '\0' || (flags & ~3u) != 0)
    {
        if (out != nullptr)
            *out = nullptr;
        return VOICEBUS_ERR_ARGUMENT;
    }

    try
    {
        return openReader (segmentName, flags, out);
    }
    catch (const std::bad_alloc&)
    {
        return VOICEBUS_ERR_MEMORY;
    }
}

long voicebus_read (voicebus_reader* r, float* dst, long maxSamples)
{
    if (r == nullptr || maxSamples < 0 || (dst == nullptr && maxSamples > 0))
        return VOICEBUS_ERR_ARGUMENT;

    if (! r->ours())
        return headerWord (r->segment->header.magic).load (std::memory_order_acquire) == 0 ? 0 : VOICEBUS_ERR_FOREIGN;

    const auto max = (std::uint32_t) std::min<long> (maxSamples, kVoiceBusRingSize);
    return (long) r->cursor.read (dst, max, r->largestBlock.load (std::memory_order_relaxed));
}

long voicebus_wait (voicebus_reader* r, long minSamples, int timeoutMs)
{
    if (r == nullptr || minSamples < 0 || timeoutMs < 0)
        return VOICEBUS_ERR_ARGUMENT;

    const auto need = (std::uint32_t) std::min<long> (minSamples, kVoiceBusRingSize / 2);
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    // What a read would find now; an index that went backwards (the segment was initialised
    // anew) counts as data, which the read then sorts out.
    auto readable = [r]
    {
        const std::uint32_t pending = r->cursor.pending();
        return pending > 0x80000000u ? kVoiceBusRingSize : std::min (pending, kVoiceBusRingSize);
    };

    std::unique_lock<std::mutex> lock (r->mutex);

    for (;;)
    {
        if (! r->ours() && headerWord (r->segment->header.magic).load (std::memory_order_acquire) != 0)
            return VOICEBUS_ERR_FOREIGN;

        const std::uint32_t n = readable();

        if (n >= need && (n > 0 || need == 0))
            return (long) n;

        const auto now = Clock::now();

        if (now >= deadline)
            return VOICEBUS_ERR_TIMEOUT;

        // The watcher signals each block it sees; the bounded wait also covers a block that
        // lands while it sleeps in a long stretch.
        r->arrived.wait_until (lock, std::min (deadline, now + std::chrono::milliseconds (20)));
    }
}

int voicebus_get_stats (const voicebus_reader* r, voicebus_stats* out)
{
    if (r == nullptr || out == nullptr)
        return VOICEBUS_ERR_ARGUMENT;

    const auto& header = r->segment->header;
    const bool ours = r->ours();
    const double rate = ours ? r->load (const_cast<double&> (header.sampleRate)) : 0.0;
    const auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - r->origin).count();
    const auto movedNs = r->lastMoveNs.load (std::memory_order_relaxed);

    out->sample_rate = std::isfinite (rate) ? rate : 0.0;
    out->received = r->cursor.received;
    out->lost = r->cursor.lost;
    out->sender_active = movedNs > 0 && (double) (nowNs - movedNs) < activeSeconds * 1e9 ? 1 : 0;

    {
        std::lock_guard<std::mutex> lock (r->mutex);
        out->drift_ppm = r->driftRate == rate ? r->drift.driftPpm (rate) : std::nan ("");
    }

    return VOICEBUS_OK;
}

void voicebus_close (voicebus_reader* r)
{
    if (r == nullptr)
        return;

    r->running.store (false);

    if (r->watcher.joinable())
        r->watcher.join();

    delete r;
}

const char* voicebus_strerror (int error)
{
    switch (error)
    {
        case VOICEBUS_OK:              return "no error";
        case VOICEBUS_ERR_ARGUMENT:    return "invalid argument";
        case VOICEBUS_ERR_MEMORY:      return "out of memory";
        case VOICEBUS_ERR_UNAVAILABLE: return "the voice bus segment can't be opened (missing, another user's, too short, or /dev/shm is full)";
        case VOICEBUS_ERR_FOREIGN:     return "the voice bus segment belongs to another version of the format";
        case VOICEBUS_ERR_TIMEOUT:     return "timed out";
        case VOICEBUS_ERR_THREAD:      return "the reader's thread could not be started";
        default:                       return "unknown error";
    }
}

} // extern "C"
