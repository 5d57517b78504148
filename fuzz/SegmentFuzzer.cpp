// libFuzzer target for a hostile or broken peer: the input is a script that writes header and
// ring bytes of a live segment between the calls every side of ours makes on it: the plug-in's
// VoiceBus (open, writeBlock, close), the status poll, the reader library (open, read, stats),
// the bridge's reader side (the header's rate becomes a resampler set-up, the samples are
// pushed and played), and the reader's watcher, whose schedule and clock fit take the header's
// words and rate after every step, on a clock of their own that the step's code makes late
// (the watcher's own thread looks when it will). Nothing may crash, store outside the mapping
// or hang.

#include "ArrivalSchedule.h"
#include "FuzzEntry.h"
#include "Script.h"
#include "TestBuses.h"
#include "bridge/BridgeEngine.h"
#include "voicebus.h"
#include "voicebus/LinkMonitor.h"
#include "voicebus/VoiceBus.h"

#include <array>
#include <cmath>
#include <memory>
#include <vector>

using namespace vellumtone;

namespace
{
    struct Fixture
    {
        Fixture()
        {
            (void) openNamedSegment (names.name (0).c_str(), kVoiceBusSegmentSize, peer);
        }

        test::ScopedBusNames names;
        NamedSegment peer;                   // the hostile side's own mapping of bus A
        BridgeEngine engine { 48000.0, 1024 };
        std::vector<float> samples = std::vector<float> (kVoiceBusRingSize);
        std::array<float, 1024> played {};
    };

    Fixture& fixture()
    {
        static Fixture f;
        return f;
    }

    struct ReaderCloser { void operator() (voicebus_reader* r) const { voicebus_close (r); } };

    /** The looks' measures, fed as the reader's looks feed them: a changed rate or sender starts
        them afresh, an index that went back restarts them, every arrival goes to the clock. */
    struct Watcher
    {
        ArrivalSchedule schedule;
        std::int64_t now = 1'000'000'000;
        double fitRate = 0.0;
        std::uint64_t fitSender = 0;
        bool fresh = true;

        /** One look; jitter (any byte) says how late the loads and the wake-up after it are. */
        void look (const VoiceBusHeader& header, std::uint8_t jitter)
        {
            auto& h = const_cast<VoiceBusHeader&> (header);
            ArrivalSchedule::Look l;
            l.before = now;
            l.writeIndex = headerWord (h.writeIndex).load (std::memory_order_acquire);
            l.blockCounter = headerWord (h.blockCounter).load (std::memory_order_acquire);
            l.after = now + 2'000 + (std::int64_t) (jitter & 7u) * 400'000;   // loads preempted for up to 2.8 ms
            const double headerRate = headerWord (h.sampleRate).load (std::memory_order_acquire);
            const std::uint64_t sender = headerWord (h.senderId).load (std::memory_order_acquire);
            const double rate = knownSampleRate (headerRate);

            if (fresh || sender != fitSender || rate != fitRate)
            {
                schedule.restart (l, headerRate);   // the clock's own guard, with whatever was written
                fitRate = rate;
                fitSender = sender;
                fresh = false;
            }
            else if (const auto arrived = schedule.observe (l))
            {
                if (arrived->step != 0 && arrived->step < 0x80000000u)
                {
                    if (schedule.refitDue (l.after))
                    {
                        schedule.refit();
                        const double ppm = schedule.clock().estimate().drift_ppm;
                        VT_FUZZ_CHECK (std::isnan (ppm) || (rate > 0.0 && std::isfinite (ppm)));
                    }
                }
                else if (arrived->step >= 0x80000000u)
                {
                    fresh = true;
                }
            }

            // The watcher sleeps until then: later than now, and never so long that a close or a
            // replaced segment waits on it.
            const std::int64_t next = schedule.nextLook (l.after);
            VT_FUZZ_CHECK (next > l.after && next - l.after <= ArrivalSchedule::longestSleep);
            VT_FUZZ_CHECK (! schedule.predictedArrival().has_value() || rate > 0.0);
            now = next + (std::int64_t) (jitter >> 3) * 100'000;            // woken up to 3.1 ms late
        }
    };
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& f = fixture();
    if (f.peer.data() == nullptr)
        return 0;

    auto* const bytes = static_cast<std::uint8_t*> (f.peer.data());
    Script script { data, size };
    VoiceBus bus { f.names.prefix };
    LinkMonitor monitor;
    std::unique_ptr<voicebus_reader, ReaderCloser> reader;
    std::uint64_t outputFrame = 0, nowUs = 1'000'000;
    // Every open maps the segment and every close or reopen unmaps it, which costs more than
    // all the rest of a step (a TLB flush on a virtual machine): a few of each per input reach
    // every state a reopen can, and keep the target fast enough to run millions of inputs.
    int busOpens = 0, readerOpens = 0;
    constexpr int maxOpens = 3;
    Watcher watcher;

    for (int step = 0; step < 64 && script.more(); ++step)
    {
        const std::uint8_t op = script.byte();

        switch (op % 10)
        {
            case 0:   // the peer writes a run of bytes anywhere in the segment
            {
                const auto offset = script.value<std::uint32_t>() % kVoiceBusSegmentSize;
                const std::size_t length = std::min<std::size_t> (script.byte(), kVoiceBusSegmentSize - offset);
                for (std::size_t i = 0; i < length; ++i)
                    bytes[offset + i] = script.byte();
                break;
            }
            case 1:   // ... or a whole header
                for (std::size_t i = 0; i < kVoiceBusHeaderSize; ++i)
                    bytes[i] = script.byte();
                break;
            case 2:
                if (++busOpens <= maxOpens)
                    (void) bus.open (0);
                break;
            case 3:
            {
                const int n = (int) (script.value<std::uint16_t>() % 4096);
                bus.writeBlock (f.samples.data(), n, script.value<double>());
                break;
            }
            case 4:
                (void) monitor.poll (bus, 0, (script.byte() & 1) != 0);
                break;
            case 5:
                bus.close();
                break;
            case 6:
            {
                if (++readerOpens > maxOpens)
                    break;
                voicebus_reader* opened = nullptr;
                reader.reset();
                if (voicebus_open_named (f.names.name (0).c_str(), script.byte() & 3u, &opened) == VOICEBUS_OK)
                    reader.reset (opened);
                break;
            }
            case 7:
                if (reader != nullptr)
                {
                    const long n = voicebus_read (reader.get(), f.samples.data(), (long) (script.value<std::uint32_t>() % (f.samples.size() + 1)));
                    // A count within what was asked, or one of the library's errors (a peer
                    // that rewrote the magic makes the segment foreign mid-stream).
                    VT_FUZZ_CHECK (n >= VOICEBUS_ERR_THREAD && n <= (long) f.samples.size());

                    // The bridge's side: whatever rate the header claims, whatever came.
                    voicebus_stats stats {};
                    VT_FUZZ_CHECK (voicebus_get_stats (reader.get(), &stats, sizeof (stats)) == VOICEBUS_OK);
                    if (f.engine.setSenderRate (stats.sample_rate) && n > 0)
                        f.engine.push (f.samples.data(), (std::uint32_t) n, nowUs += 10'000);
                }
                break;
            case 8:
                f.engine.process (f.played.data(), 256, nowUs += 5'333, outputFrame += 256);
                f.engine.collectGarbage();
                break;
            case 9:
                if (reader != nullptr)
                    (void) voicebus_wait (reader.get(), (long) script.byte(), 0);
                break;
        }

        watcher.look (static_cast<const VoiceBusSegment*> (f.peer.data())->header, op);
    }

    return 0;
}
