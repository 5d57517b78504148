// libFuzzer target for a peer that changes a segment while a reader reads it: the input is two
// scripts, run at the same time, one by a peer thread that writes the mapped header words,
// ring and bytes (as a hostile or broken sender in another process would, sends included),
// the other by the reading thread (read, timed read, wait, statistics, the descriptor,
// interrupt). The reader's own watcher looks at the segment meanwhile. One reader serves every
// input, as one serves an application for its whole run. Nothing may crash or hang, and what
// the reader says stays within its promises.

#include "FuzzEntry.h"
#include "HeaderRates.h"
#include "PeerSender.h"
#include "Script.h"
#include "TestBuses.h"
#include "voicebus.h"
#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <poll.h>
#include <thread>
#include <vector>

using namespace vellumtone;

namespace
{
    struct Fixture
    {
        Fixture() { (void) openNamedSegment (names.name (0).c_str(), kVoiceBusSegmentSize, peer); }
        ~Fixture()
        {
            if (reader != nullptr)
                voicebus_close (reader);
        }

        test::ScopedBusNames names;
        NamedSegment peer;                  // the hostile side's own mapping of the bus
        voicebus_reader* reader = nullptr;
        std::vector<float> samples = std::vector<float> (kVoiceBusRingSize);
    };

    Fixture& fixture()
    {
        static Fixture f;
        return f;
    }

    // The peer's side. Its stores are atomic words, as every field's are in the format, so that
    // only what it writes is hostile, not how.
    void runPeer (VoiceBusSegment& segment, Script script)
    {
        auto& header = segment.header;
        auto* const bytes = reinterpret_cast<std::uint8_t*> (&segment);

        for (int step = 0; step < 64 && script.more(); ++step)
        {
            switch (script.byte() % 7)
            {
                case 0:   // bytes anywhere
                {
                    const auto offset = script.value<std::uint32_t>() % kVoiceBusSegmentSize;
                    const std::size_t length = std::min<std::size_t> (script.byte(), kVoiceBusSegmentSize - offset);
                    for (std::size_t i = 0; i < length; ++i)
                        std::atomic_ref<std::uint8_t> (bytes[offset + i]).store (script.byte(), std::memory_order_relaxed);
                    break;
                }
                case 1:   // one header word
                    switch (script.byte() % 6)
                    {
                        case 0: headerWord (header.magic).store (script.byte() < 200 ? kVoiceBusMagic : script.value<std::uint32_t>(), std::memory_order_seq_cst); break;
                        case 1: headerWord (header.writeIndex).store (script.value<std::uint32_t>(), std::memory_order_release); break;
                        case 2: headerWord (header.sampleRate).store (script.value<double>(), std::memory_order_relaxed); break;
                        case 3: headerWord (header.blockCounter).store (script.value<std::uint64_t>(), std::memory_order_relaxed); break;
                        case 4: headerWord (header.receiverHeartbeat).store (script.value<std::uint64_t>(), std::memory_order_relaxed); break;
                        case 5: headerWord (header.senderId).store (script.value<std::uint64_t>(), std::memory_order_relaxed); break;
                    }
                    break;
                case 2:   // a rate from the edges of what a host runs at, and beyond
                    headerWord (header.sampleRate).store (test::headerRates[script.byte() % std::size (test::headerRates)].rate,
                                                          std::memory_order_relaxed);
                    break;
                case 3:   // blocks, sent as the plug-in sends them, at the rate the header has
                {
                    const std::uint32_t n = script.value<std::uint16_t>() % 8192, blocks = 1 + script.byte() % 16;
                    const double rate = headerWord (header.sampleRate).load (std::memory_order_relaxed);
                    for (std::uint32_t b = 0; b < blocks; ++b)
                        test::peerSendsBlock (segment, n, rate);
                    break;
                }
                case 4:   // the stream starts again
                    initialiseSegment (segment);
                    break;
                case 5:   // samples no sender should send
                {
                    const std::uint32_t w = headerWord (header.writeIndex).load (std::memory_order_relaxed);
                    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -3e38f, 1e-45f };
                    for (std::uint32_t i = 0, n = script.byte(); i < n; ++i)
                        ringSlot (segment, w + i).store (bad[i % 4], std::memory_order_relaxed);
                    headerWord (header.writeIndex).store (w + script.byte(), std::memory_order_release);
                    break;
                }
                case 6:   // let the reader's threads run into the middle of something
                    std::this_thread::yield();
                    break;
            }
        }
    }

    bool knownOrUnknown (double rate)
    {
        return rate == 0.0 || (rate >= kVoiceBusLowestRate && rate <= kVoiceBusHighestRate);
    }

    void runReader (voicebus_reader* reader, std::vector<float>& samples, Script script)
    {
        for (int step = 0; step < 64 && script.more(); ++step)
        {
            switch (script.byte() % 6)
            {
                case 0:
                {
                    const long asked = (long) (script.value<std::uint16_t>() % (samples.size() + 1));
                    const long n = voicebus_read (reader, samples.data(), asked);
                    VT_FUZZ_CHECK ((n >= 0 && n <= asked) || n == VOICEBUS_ERR_FOREIGN);
                    break;
                }
                case 1:
                {
                    const long asked = (long) (script.value<std::uint16_t>() % (samples.size() + 1));
                    std::uint64_t first = 0;
                    std::int64_t arrival = 0;
                    const long n = voicebus_read_timed (reader, samples.data(), asked, &first, &arrival);
                    VT_FUZZ_CHECK ((n >= 0 && n <= asked) || n == VOICEBUS_ERR_FOREIGN);
                    VT_FUZZ_CHECK (n <= 0 || arrival > 0);
                    break;
                }
                case 2:
                {
                    const long need = (long) script.byte() * 64;
                    const long n = voicebus_wait (reader, need, script.byte() % 8 == 0 ? 1 : 0);   // a sleep now and then
                    VT_FUZZ_CHECK ((n >= 0 && n <= (long) kVoiceBusRingSize) || n == VOICEBUS_ERR_TIMEOUT
                                   || n == VOICEBUS_ERR_INTERRUPTED || n == VOICEBUS_ERR_FOREIGN);
                    break;
                }
                case 3:
                {
                    voicebus_stats stats {};
                    VT_FUZZ_CHECK (voicebus_get_stats (reader, &stats, sizeof (stats)) == VOICEBUS_OK);
                    VT_FUZZ_CHECK (knownOrUnknown (stats.sample_rate));
                    VT_FUZZ_CHECK (std::isnan (stats.drift_ppm) || (stats.sample_rate > 0.0 && std::isfinite (stats.drift_ppm)));
                    VT_FUZZ_CHECK (stats.block_size >= 0);
                    break;
                }
                case 4:
                {
                    pollfd p { voicebus_get_fd (reader), POLLIN, 0 };
                    VT_FUZZ_CHECK (p.fd >= 0);
                    (void) ::poll (&p, 1, 0);
                    break;
                }
                case 5:
                    voicebus_interrupt (reader);
                    break;
            }
        }
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& f = fixture();
    if (f.peer.data() == nullptr || size < 1)
        return 0;

    auto& segment = *static_cast<VoiceBusSegment*> (f.peer.data());

    // A reader is open for every input; one the peer's last input left unopenable (another
    // format's magic) waits for the segment to be ours again.
    if (f.reader == nullptr)
    {
        initialiseSegment (segment);
        if (voicebus_open_named (f.names.name (0).c_str(), 0, &f.reader) != VOICEBUS_OK)
            return 0;
    }

    const std::size_t split = 1 + (std::size_t) data[0] * (size - 1) / 256;
    std::thread peer (runPeer, std::ref (segment), Script { data + 1, split - 1 });
    runReader (f.reader, f.samples, Script { data + split, size - split });
    peer.join();

    return 0;
}
