// What reading a voice bus costs and how soon a block reaches another process.
// - Throughput: voicebus_read against a memcpy of the same bytes.
// - Delivery across processes: a forked child sends 512-sample blocks at 48 kHz in real time,
//   as the plug-in does, stamping each block with the moment it publishes it; the receiver notes
//   when each block is delivered to it. voicebus_wait (r, 1, 200) then voicebus_read, against
//   a poller that maps the segment itself (no reader open) and looks every 1 ms. Each case
//   gives p50/p99/max and the CPU of the whole receiving process, over VT_LATENCY_SECONDS each
//   (60 unless set: p99 over fewer blocks is only the handful of worst ones), and for the
//   library's cases its looks per block and wake-ups from its statistics.
// - The same delivery to a receiver written from voicebus.h alone (HeaderOnlyReader.c), a
//   process of its own that takes its CPU over its whole life, as a third-party program does.

#include "RatioReporter.h"
#include "voicebus.h"
#include "voicebus/VoiceBusMapping.h"
#include "voicebus/VoiceBus.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone;

namespace
{
    // The process id keeps two runs started side by side off each other's segments. The latency
    // runs append "_A" to this name, so they use a segment of their own.
    const std::string benchBus = "VtReaderBench_" + std::to_string (::getpid());

    std::uint64_t monotonicNs()
    {
        timespec ts {};
        ::clock_gettime (CLOCK_MONOTONIC, &ts);   // the same clock in every process
        return (std::uint64_t) ts.tv_sec * 1000000000u + (std::uint64_t) ts.tv_nsec;
    }

    double cpuSeconds()
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);   // every thread of the process: the library's watcher with the one that waits
        return (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }

    // Sender and reader share one thread here: each pass moves the write index on by n, then reads
    // those n samples back. No samples are written, so the read copies whatever the ring already
    // holds.
    void BM_VoicebusRead (benchmark::State& state)
    {
        const auto n = (std::uint32_t) state.range (0);
        voicebus_reader* reader = nullptr;
        removeNamedSegment (benchBus.c_str());

        if (voicebus_open_named (benchBus.c_str(), 0, &reader) != VOICEBUS_OK)
        {
            state.SkipWithError ("no segment");
            return;
        }

        // This second mapping of the reader's segment plays the sender. It accepts an existing
        // segment only, so it has to come after the open above.
        VoiceBusMapping segment (benchBus, VoiceBusMapping::existingOnly);
        std::vector<float> out (n);

        for (auto _ : state)
        {
            // The sender's publish, reduced to its one store: what is measured is the read.
            headerWord (segment.header().writeIndex).fetch_add (n, std::memory_order_release);
            benchmark::DoNotOptimize (voicebus_read (reader, out.data(), (long) n));
            benchmark::ClobberMemory();
        }

        // The payload is counted once, as in the memcpy baseline, so the two bytes-per-second
        // figures compare directly.
        state.SetBytesProcessed (state.iterations() * (int64_t) n * (int64_t) sizeof (float));
        voicebus_close (reader);
        removeNamedSegment (benchBus.c_str());
    }

    void BM_MemcpyBaseline (benchmark::State& state)
    {
        const auto n = (std::size_t) state.range (0);
        std::vector<float> from (n, 0.5f), to (n);

        for (auto _ : state)
        {
            std::memcpy (to.data(), from.data(), n * sizeof (float));
            benchmark::ClobberMemory();
        }

        state.SetBytesProcessed (state.iterations() * (int64_t) (n * sizeof (float)));
    }

    // The arguments become the "/512" and "/4096" endings of the run names. main() pairs read and
    // memcpy by them, so both lists must stay alike.
    BENCHMARK (BM_VoicebusRead)->Arg (512)->Arg (4096);
    BENCHMARK (BM_MemcpyBaseline)->Arg (512)->Arg (4096);

    constexpr std::uint32_t blockSize = 512;
    constexpr double rate = 48000.0;

    // atof gives 0 for text that isn't a number, so "abc", "0" and "-5" all end up as 60 seconds.
    double latencySeconds()
    {
        const char* text = std::getenv ("VT_LATENCY_SECONDS");
        const double seconds = text != nullptr ? std::atof (text) : 60.0;
        return seconds > 0.0 ? seconds : 60.0;
    }

    /** The sending process: real-time paced blocks, each stamped with its publish time in its
        first two samples (the bits of a 64-bit nanosecond count). */
    [[noreturn]] void sendForever (const std::string& name)
    {
        // The last character of the name is the bus letter and the rest is the prefix:
        // "VtReaderBench_123_A" splits into "VtReaderBench_123_" and bus 0.
        VoiceBus sender { name.substr (0, name.size() - 1) };
        sender.open (name.back() - 'A');
        std::vector<float> block (blockSize, 0.0f);
        const auto start = std::chrono::steady_clock::now();

        for (std::uint64_t k = 1;; ++k)
        {
            // Each deadline counts from the start, not from the last wake-up, so a late block
            // doesn't delay those after it: block 3 is due 3 * 512 / 48000 s = 32 ms in.
            std::this_thread::sleep_until (start + std::chrono::nanoseconds ((std::int64_t) ((double) k * blockSize / rate * 1e9)));
            const std::uint64_t now = monotonicNs();
            // The eight bytes are copied as they are over two floats. They mean nothing as sample
            // values, so the stamp survives only if no arithmetic touches it on the way.
            std::memcpy (block.data(), &now, sizeof (now));
            sender.writeBlock (block.data(), (int) blockSize, rate);
        }
    }

    /** A receiver that needs no library: it maps the segment read-only, looks at writeIndex
        every millisecond and copies out what was published since its last look (the
        seqlock's copy, fence, check). It has no thread besides the one that polls. */
    class SegmentPoller
    {
    public:
        explicit SegmentPoller (const std::string& name)
        {
            if (openNamedSegmentReadOnly (name.c_str(), kVoiceBusSegmentSize, mapping) != SegmentOpenResult::failed)
                next = writeIndex();
        }

        bool ok() const noexcept { return mapping.isMapped(); }

        /** Sleeps to the next millisecond of its grid, then copies out up to max samples. */
        long pollAndRead (float* dst, std::uint32_t max)
        {
            nextLook += std::chrono::milliseconds (1);
            std::this_thread::sleep_until (nextLook);

            const std::uint32_t w = writeIndex();
            const std::uint32_t n = std::min ({ w - next, max, kVoiceBusRingSize / 2 });
            const std::uint32_t from = w - n;   // behind by more than max: the newest n

            loadRingSamples (segment(), from, dst, n);
            std::atomic_thread_fence (std::memory_order_acquire);
            next = w;

            // Overwritten under the copy (a poller a whole ring late): nothing of it counts.
            return writeIndex() - from > kVoiceBusRingSize ? 0 : (long) n;
        }

    private:
        VoiceBusSegment& segment() const noexcept { return *static_cast<VoiceBusSegment*> (mapping.data()); }
        std::uint32_t writeIndex() const noexcept { return headerWord (segment().header.writeIndex).load (std::memory_order_acquire); }

        NamedSegment mapping;
        std::uint32_t next = 0;
        std::chrono::steady_clock::time_point nextLook = std::chrono::steady_clock::now();
    };

    /** Notes the publish-to-delivery latency of each block that starts among n samples just
        delivered. Blocks start at multiples of 512 in the stream, and a receiver joins at one. */
    struct DeliveryLog
    {
        std::vector<double> latenciesUs;
        std::uint64_t delivered = 0;

        void note (const float* samples, long n, std::uint64_t now)
        {
            for (long i = 0; i < n; ++i, ++delivered)
                if (delivered % blockSize == 0 && i + 1 < n)
                {
                    std::uint64_t published = 0;
                    std::memcpy (&published, samples + i, sizeof (published));
                    latenciesUs.push_back ((double) (now - published) * 1e-3);
                }
        }
    };

    bool segmentInitialised (const std::string& name)
    {
        NamedSegment mapping;

        return openNamedSegmentReadOnly (name.c_str(), kVoiceBusSegmentSize, mapping) != SegmentOpenResult::failed
            && headerWord (static_cast<VoiceBusSegment*> (mapping.data())->header.magic).load (std::memory_order_acquire) == kVoiceBusMagic;
    }

    /** The sending process for one case, on a segment of its own: forked, and waited for until
        it has prepared the segment; killed, and its segment removed, at the end of the case. */
    struct ForkedSender
    {
        explicit ForkedSender (std::string segmentName) : name (std::move (segmentName))
        {
            removeNamedSegment (name.c_str());
            pid = ::fork();

            if (pid == 0)
                sendForever (name);

            for (int tries = 0; tries < 2000 && ! segmentInitialised (name); ++tries)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        ~ForkedSender()
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
            removeNamedSegment (name.c_str());
        }

        const std::string name;
        pid_t pid = -1;
    };

    enum class Receiver
    {
        voicebusWait,   // voicebus_wait (r, 1, 200), then voicebus_read
        poll1ms,        // SegmentPoller: no reader open
        bridgeFeed      // the bridge's feeding loop: opened with every block timed, then
                        // voicebus_wait (r, 1, 50), voicebus_read_timed with the arrival time,
                        // voicebus_get_stats
    };

    /** The receiving process's CPU is the whole process's (RUSAGE_SELF: the library's watcher is
        a thread of its own), from just before the receiver opens to just after it is closed;
        the sender is another process, so none of its CPU is counted. */
    void BM_Delivery (benchmark::State& state)
    {
        const auto receiver = (Receiver) state.range (0);
        std::optional<ForkedSender> sender (std::in_place, benchBus + "_A");
        const std::string& name = sender->name;
        DeliveryLog log;
        std::vector<float> samples (kVoiceBusRingSize);
        double cpu = 0.0, wall = 0.0;
        bool opened = false, haveStats = false;
        voicebus_stats stats {};

        for (auto _ : state)
        {
            const auto started = std::chrono::steady_clock::now();
            const double cpuStarted = cpuSeconds();
            const auto end = started + std::chrono::duration<double> (latencySeconds());

            if (receiver == Receiver::voicebusWait || receiver == Receiver::bridgeFeed)
            {
                voicebus_reader* reader = nullptr;
                // The bridge opens its bus with every block timed.
                const unsigned flags = (unsigned) VOICEBUS_OPEN_EXISTING | (receiver == Receiver::bridgeFeed ? (unsigned) VOICEBUS_OPEN_EVERY_BLOCK_TIMED : 0u);
                opened = voicebus_open_named (name.c_str(), flags, &reader) == VOICEBUS_OK;

                while (opened && std::chrono::steady_clock::now() < end)
                {
                    long n = 0;
                    if (receiver == Receiver::bridgeFeed)
                    {
                        std::int64_t arrivalNs = 0;
                        voicebus_wait (reader, 1, 50);
                        n = voicebus_read_timed (reader, samples.data(), (long) samples.size(), nullptr, &arrivalNs);
                        voicebus_get_stats (reader, &stats, sizeof (stats));
                    }
                    else
                    {
                        voicebus_wait (reader, 1, 200);
                        n = voicebus_read (reader, samples.data(), (long) samples.size());
                    }
                    log.note (samples.data(), n, monotonicNs());
                }

                if (opened && voicebus_get_stats (reader, &stats, sizeof (stats)) == VOICEBUS_OK)
                    haveStats = true;

                voicebus_close (reader);
            }
            else
            {
                SegmentPoller poller (name);
                opened = poller.ok();

                while (opened && std::chrono::steady_clock::now() < end)
                {
                    const long n = poller.pollAndRead (samples.data(), (std::uint32_t) samples.size());
                    log.note (samples.data(), n, monotonicNs());
                }
            }

            cpu = cpuSeconds() - cpuStarted;
            wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
            state.SetIterationTime (wall);
        }

        sender.reset();

        if (! opened || log.latenciesUs.size() < 10)
        {
            state.SkipWithError (opened ? "too few blocks arrived" : "the sender's segment could not be opened");
            return;
        }

        auto& latencies = log.latenciesUs;
        std::sort (latencies.begin(), latencies.end());
        auto percentile = [&] (double p) { return latencies[(size_t) (p * (double) (latencies.size() - 1))]; };
        state.counters["p50_us"] = percentile (0.50);
        state.counters["p99_us"] = percentile (0.99);
        state.counters["max_us"] = latencies.back();
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
        state.counters["blocks"] = (double) latencies.size();
        state.counters["seconds"] = wall;

        if (haveStats && stats.blocks > 0)
        {
            state.counters["looks_per_block"] = (double) stats.looks / (double) stats.blocks;
            state.counters["beat_wakes_per_s"] = (double) stats.heartbeat_wakes / wall;
            state.counters["wakeups_per_s"] = (double) stats.wakeups / wall;
        }
    }

    BENCHMARK (BM_Delivery)->Arg ((int) Receiver::voicebusWait)->Arg ((int) Receiver::poll1ms)->Arg ((int) Receiver::bridgeFeed)->ArgName ("receiver")->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

    /** The same delivery to a receiver written from voicebus.h alone (HeaderOnlyReader.c), a
        process of its own that takes its CPU from RUSAGE_SELF over its whole life, as a
        third-party program measures itself. */
    void BM_HeaderOnlyReader (benchmark::State& state)
    {
        std::optional<ForkedSender> sender (std::in_place, benchBus + "_B");
        const std::string name = sender->name;
        double p50 = 0, p99 = 0, max = 0, cpu = 0, seconds = 0;
        unsigned long long blocks = 0, looks = 0, seen = 0, wakeups = 0;
        int fields = 0;

        for (auto _ : state)
        {
            const std::string command = std::string (VT_HEADER_ONLY_READER) + " " + name + " " + std::to_string (latencySeconds());

            if (FILE* out = ::popen (command.c_str(), "r"))
            {
                fields = std::fscanf (out, "%lf %lf %lf %llu %lf %lf %llu %llu %llu", &p50, &p99, &max, &blocks, &cpu, &seconds, &looks, &seen, &wakeups);
                ::pclose (out);
            }

            state.SetIterationTime (seconds);
        }

        sender.reset();

        if (fields != 9)
        {
            state.SkipWithError ("the header-only reader gave no figures");
            return;
        }

        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
        state.counters["max_us"] = max;
        state.counters["cpu_pct"] = cpu;
        state.counters["blocks"] = (double) blocks;
        state.counters["seconds"] = seconds;
        state.counters["looks_per_block"] = seen > 0 ? (double) looks / (double) seen : 0.0;
        state.counters["wakeups_per_s"] = seconds > 0 ? (double) wakeups / seconds : 0.0;
    }

    BENCHMARK (BM_HeaderOnlyReader)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
} // namespace

int main (int argc, char** argv)
{
    return bench::runWithRatios (argc, argv, [] (bench::RatioReporter& r) {
        for (const char* n : { "512", "4096" })
            r.ratio (std::string ("voicebus_read/") + n + " / memcpy", r.value (std::string ("BM_VoicebusRead/") + n),
                     r.value (std::string ("BM_MemcpyBaseline/") + n));

        const std::string waiting = "BM_Delivery/receiver:0/iterations:1/manual_time";
        const std::string polling = "BM_Delivery/receiver:1/iterations:1/manual_time";
        const std::string bridge = "BM_Delivery/receiver:2/iterations:1/manual_time";
        const std::string headerOnly = "BM_HeaderOnlyReader/iterations:1/manual_time";

        for (const auto& [name, label] : { std::pair { waiting, "voicebus_wait" }, std::pair { headerOnly, "header-only reader" },
                                           std::pair { bridge, "the bridge's feeding calls" } })
        {
            if (r.value (name, "cpu_pct") < 0.0)
                continue;

            for (const char* figure : { "p50", "p99", "max" })
                r.ratio (std::string ("latency ") + figure + ", " + label + " / 1 ms poller", r.value (name, std::string (figure) + "_us"),
                         r.value (polling, std::string (figure) + "_us"));
            r.ratio (std::string ("receiving process's CPU, ") + label + " / 1 ms poller", r.value (name, "cpu_pct"), r.value (polling, "cpu_pct"));
            std::printf ("  %s over %.0f s: p50 %.0f us, p99 %.0f us (goal <= 250 us: %s), max %.0f us, whole process %.2f %% of a core "
                         "(goal <= 0.3 %%: %s), %.2f looks per block (goal <= 1.5: %s), %.1f wake-ups of the caller's threads per s\n",
                         label, r.value (name, "seconds"), r.value (name, "p50_us"), r.value (name, "p99_us"),
                         r.value (name, "p99_us") <= 250.0 ? "met" : "MISSED", r.value (name, "max_us"),
                         r.value (name, "cpu_pct"), r.value (name, "cpu_pct") <= 0.3 ? "met" : "MISSED",
                         r.value (name, "looks_per_block"), r.value (name, "looks_per_block") <= 1.5 ? "met" : "MISSED",
                         r.value (name, "wakeups_per_s"));
        }

        std::printf ("  1 ms poller over %.0f s: p50 %.0f us, p99 %.0f us, max %.0f us, whole process %.2f %% of a core\n",
                     r.value (polling, "seconds"), r.value (polling, "p50_us"), r.value (polling, "p99_us"),
                     r.value (polling, "max_us"), r.value (polling, "cpu_pct"));
    });
}
