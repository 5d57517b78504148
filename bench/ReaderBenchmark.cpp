// What reading a voice bus costs and how soon a block reaches another process.
// - Throughput: voicebus_read against a memcpy of the same bytes.
// - Delivery across processes: a forked child sends 512-sample blocks at 48 kHz in real time,
//   as the plug-in does, stamping each block with the moment it publishes it; the receiver notes
//   when each block is delivered to it. voicebus_wait (r, 1, 200) then voicebus_read, against
//   a poller that maps the segment itself (no reader open) and looks every 1 ms. Each case
//   gives p50/p99/max and the CPU of the whole receiving process, over VT_LATENCY_SECONDS each
//   (60 unless set: p99 over fewer blocks is only the handful of worst ones).

#include "RatioReporter.h"
#include "voicebus.h"
#include "voicebus/VoiceBusMapping.h"
#include "voicebus/VoiceBus.h"

#include <algorithm>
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

        VoiceBusMapping segment (benchBus, VoiceBusMapping::existingOnly);
        std::vector<float> out (n);

        for (auto _ : state)
        {
            // The sender's publish, reduced to its one store: what is measured is the read.
            headerWord (segment.header().writeIndex).fetch_add (n, std::memory_order_release);
            benchmark::DoNotOptimize (voicebus_read (reader, out.data(), (long) n));
            benchmark::ClobberMemory();
        }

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

    BENCHMARK (BM_VoicebusRead)->Arg (512)->Arg (4096);
    BENCHMARK (BM_MemcpyBaseline)->Arg (512)->Arg (4096);

    constexpr std::uint32_t blockSize = 512;
    constexpr double rate = 48000.0;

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
        VoiceBus sender { name.substr (0, name.size() - 1) };
        sender.open (name.back() - 'A');
        std::vector<float> block (blockSize, 0.0f);
        const auto start = std::chrono::steady_clock::now();

        for (std::uint64_t k = 1;; ++k)
        {
            std::this_thread::sleep_until (start + std::chrono::nanoseconds ((std::int64_t) ((double) k * blockSize / rate * 1e9)));
            const std::uint64_t now = monotonicNs();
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

    enum class Receiver
    {
        voicebusWait,   // voicebus_wait (r, 1, 200), then voicebus_read
        poll1ms         // SegmentPoller: no reader open
    };

    /** The receiving process's CPU is the whole process's (RUSAGE_SELF: the library's watcher is
        a thread of its own), from just before the receiver opens to just after it is closed;
        the sender is another process, so none of its CPU is counted. */
    void BM_Delivery (benchmark::State& state)
    {
        const auto receiver = (Receiver) state.range (0);
        const std::string name = benchBus + "_A";
        removeNamedSegment (name.c_str());
        const pid_t child = ::fork();

        if (child == 0)
            sendForever (name);

        for (int tries = 0; tries < 2000 && ! segmentInitialised (name); ++tries)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        DeliveryLog log;
        std::vector<float> samples (kVoiceBusRingSize);
        double cpu = 0.0, wall = 0.0;
        bool opened = false;

        for (auto _ : state)
        {
            const auto started = std::chrono::steady_clock::now();
            const double cpuStarted = cpuSeconds();
            const auto end = started + std::chrono::duration<double> (latencySeconds());

            if (receiver == Receiver::voicebusWait)
            {
                voicebus_reader* reader = nullptr;
                opened = voicebus_open_named (name.c_str(), VOICEBUS_OPEN_EXISTING, &reader) == VOICEBUS_OK;

                while (opened && std::chrono::steady_clock::now() < end)
                {
                    voicebus_wait (reader, 1, 200);
                    const long n = voicebus_read (reader, samples.data(), (long) samples.size());
                    log.note (samples.data(), n, monotonicNs());
                }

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

        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
        removeNamedSegment (name.c_str());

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
    }

    BENCHMARK (BM_Delivery)->Arg ((int) Receiver::voicebusWait)->Arg ((int) Receiver::poll1ms)->ArgName ("poll1ms")->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
} // namespace

int main (int argc, char** argv)
{
    return bench::runWithRatios (argc, argv, [] (bench::RatioReporter& r) {
        for (const char* n : { "512", "4096" })
            r.ratio (std::string ("voicebus_read/") + n + " / memcpy", r.value (std::string ("BM_VoicebusRead/") + n),
                     r.value (std::string ("BM_MemcpyBaseline/") + n));

        const std::string waiting = "BM_Delivery/poll1ms:0/iterations:1/manual_time";
        const std::string polling = "BM_Delivery/poll1ms:1/iterations:1/manual_time";
        for (const char* figure : { "p50", "p99", "max" })
            r.ratio (std::string ("latency ") + figure + ", voicebus_wait / 1 ms poller", r.value (waiting, std::string (figure) + "_us"),
                     r.value (polling, std::string (figure) + "_us"));
        r.ratio ("receiving process's CPU, voicebus_wait / 1 ms poller", r.value (waiting, "cpu_pct"), r.value (polling, "cpu_pct"));
        std::printf ("  voicebus_wait over %.0f s: p50 %.0f us, p99 %.0f us (goal <= 1000 us: %s), max %.0f us, whole process %.2f %% of a core (goal <= 1 %%: %s)\n",
                     r.value (waiting, "seconds"), r.value (waiting, "p50_us"), r.value (waiting, "p99_us"),
                     r.value (waiting, "p99_us") <= 1000.0 ? "met" : "MISSED", r.value (waiting, "max_us"),
                     r.value (waiting, "cpu_pct"), r.value (waiting, "cpu_pct") <= 1.0 ? "met" : "MISSED");
        std::printf ("  1 ms poller over %.0f s: p50 %.0f us, p99 %.0f us, max %.0f us, whole process %.2f %% of a core\n",
                     r.value (polling, "seconds"), r.value (polling, "p50_us"), r.value (polling, "p99_us"),
                     r.value (polling, "max_us"), r.value (polling, "cpu_pct"));
    });
}
