// libFuzzer target for a hostile or broken peer: the input is a script that writes header and
// ring bytes of a live segment between the calls every side of ours makes on it: the plug-in's
// VoiceBus (open, writeBlock, close), the status poll, the reader library (open, read, stats)
// and the bridge's reader side (the header's rate becomes a resampler set-up, the samples are
// pushed and played). Nothing may crash, store outside the mapping or hang.

#include "FuzzEntry.h"
#include "TestBuses.h"
#include "bridge/BridgeEngine.h"
#include "voicebus.h"
#include "voicebus/LinkMonitor.h"
#include "voicebus/VoiceBus.h"

#include <array>
#include <cstring>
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

    /** Reads the script: bytes, and numbers made of them, until it runs out. */
    struct Script
    {
        const std::uint8_t* data;
        std::size_t size, at = 0;

        bool more() const { return at < size; }
        std::uint8_t byte() { return at < size ? data[at++] : 0; }

        template <typename T>
        T value()
        {
            T v {};
            const std::size_t n = std::min (sizeof (T), size - at);
            std::memcpy (&v, data + at, n);
            at += n;
            return v;
        }
    };

    struct ReaderCloser { void operator() (voicebus_reader* r) const { voicebus_close (r); } };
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

    for (int step = 0; step < 64 && script.more(); ++step)
    {
        switch (script.byte() % 10)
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
    }

    return 0;
}
