// What reading a voice bus costs and how soon a block reaches another process.
// - Throughput: voicebus_read against a memcpy of the same bytes.
// - Latency across processes: a child process sends 512-sample blocks at 48 kHz in real time,
//   stamping each block with the moment it publishes it; the reader notes when each block is
//   delivered to it. voicebus_wait against a plain 10 ms poll, with the reader process's CPU
//   use in both cases, over VT_LATENCY_SECONDS each (60 unless set: p99 over fewer blocks is
//   only the handful of worst ones).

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
    // The process id keeps two runs started side by side off each other's segments. The latency
    // runs append "_A" to this name, so they use a segment of their own.
    const std::string benchBus = "VtReaderBench_" + std::to_string (::getpid());

    std::uint64_t monotonicNs()
    {
        timespec ts {};
        ::clock_gettime (CLOCK_MONOTONIC, &ts);   // the same clock in every process
        return (std::uint64_t) ts.tv_sec * 1000000000u + (std::uint64_t) ts.tv_nsec;
    }

    // User plus system time, so time spent in the kernel on sleeping and waking counts too.
    // RUSAGE_SELF leaves out child processes, which keeps the forked sender out of the reader's
    // figure.
    double cpuSeconds()
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);   // all threads, the reader's own included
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

    void BM_CrossProcessLatency (benchmark::State& state)
    {
        const bool adaptive = state.range (0) == 0;
        const std::string name = benchBus + "_A";
        removeNamedSegment (name.c_str());

        voicebus_reader* reader = nullptr;
        // Opened before the fork, so the reader is in place before the child can send its first
        // block and the count of delivered samples can start at 0.
        voicebus_open_named (name.c_str(), 0, &reader);
        const pid_t child = ::fork();

        if (child == 0)
            sendForever (name);

        std::vector<double> latenciesUs;
        std::vector<float> samples (kVoiceBusRingSize);
        std::uint64_t delivered = 0;
        double cpu = 0.0, wall = 0.0;

        for (auto _ : state)
        {
            const auto started = std::chrono::steady_clock::now();
            const double cpuStarted = cpuSeconds();
            const auto end = started + std::chrono::duration<double> (latencySeconds());

            while (std::chrono::steady_clock::now() < end)
            {
                if (adaptive)
                    voicebus_wait (reader, 1, 100);
                else
                    std::this_thread::sleep_for (std::chrono::milliseconds (10));

                const long n = voicebus_read (reader, samples.data(), (long) samples.size());
                // Taken once per read, after it returns: all blocks fetched together share this
                // moment, and the older ones show the longer latency.
                const std::uint64_t now = monotonicNs();

                // Blocks start at multiples of 512 in the stream, and the reader joined at one.
                for (long i = 0; i + 1 < n; ++i, ++delivered)
                    if (delivered % blockSize == 0)
                    {
                        // The stamp spans samples i and i + 1, hence the loop's bound of i + 1 <
                        // n. A block whose first sample ends a read is not measured.
                        std::uint64_t published = 0;
                        std::memcpy (&published, &samples[(size_t) i], sizeof (published));
                        latenciesUs.push_back ((double) (now - published) * 1e-3);
                    }
                // The loop stops one short of n; this counts the last sample. A read of 512 adds
                // 511 + 1, which keeps the count in step with the block starts.
                if (n > 0)
                    ++delivered;
            }

            // Measured rather than assumed, because the last wait can run past the end of the
            // window.
            wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
            cpu = cpuSeconds() - cpuStarted;
            state.SetIterationTime (wall);
        }

        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
        // The child is killed and reaped first, so nothing is still writing when the segment goes.
        voicebus_close (reader);
        removeNamedSegment (name.c_str());

        if (latenciesUs.size() < 10)
        {
            state.SkipWithError ("too few blocks arrived");
            return;
        }

        std::sort (latenciesUs.begin(), latenciesUs.end());
        // Needs the sorted list and rounds the index down: 5625 blocks (60 s) give 0.99 * 5624 =
        // 5567 for p99, leaving 57 slower ones.
        auto percentile = [&] (double p) { return latenciesUs[(size_t) (p * (double) (latenciesUs.size() - 1))]; };
        state.counters["p50_us"] = percentile (0.50);
        state.counters["p99_us"] = percentile (0.99);
        state.counters["max_us"] = latenciesUs.back();
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
        state.counters["blocks"] = (double) latenciesUs.size();
        state.counters["seconds"] = wall;
    }

    // One iteration is the whole window, whose length latencySeconds() sets. The argument's name,
    // the iteration count and manual time all become part of the run's name.
    BENCHMARK (BM_CrossProcessLatency)->Arg (0)->Arg (1)->ArgName ("poll10ms")->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);
} // namespace

int main (int argc, char** argv)
{
    return bench::runWithRatios (argc, argv, [] (bench::RatioReporter& r) {
        for (const char* n : { "512", "4096" })
            r.ratio (std::string ("voicebus_read/") + n + " / memcpy", r.value (std::string ("BM_VoicebusRead/") + n),
                     r.value (std::string ("BM_MemcpyBaseline/") + n));

        // These must match the registered names exactly: value() returns -1 for an unknown one,
        // and ratio() then prints nothing.
        const std::string adaptive = "BM_CrossProcessLatency/poll10ms:0/iterations:1/manual_time";
        const std::string polling = "BM_CrossProcessLatency/poll10ms:1/iterations:1/manual_time";
        r.ratio ("latency p50, voicebus_wait / 10 ms polling", r.value (adaptive, "p50_us"), r.value (polling, "p50_us"));
        r.ratio ("latency p99, voicebus_wait / 10 ms polling", r.value (adaptive, "p99_us"), r.value (polling, "p99_us"));
        r.ratio ("reader CPU, voicebus_wait / 10 ms polling", r.value (adaptive, "cpu_pct"), r.value (polling, "cpu_pct"));
        r.ratio ("latency max, voicebus_wait / 10 ms polling", r.value (adaptive, "max_us"), r.value (polling, "max_us"));
        std::printf ("  voicebus_wait over %.0f s: p50 %.0f us, p99 %.0f us (goal <= 1000 us: %s), max %.0f us, reader CPU %.2f %% of a core (goal <= 1 %%: %s)\n",
                     r.value (adaptive, "seconds"), r.value (adaptive, "p50_us"), r.value (adaptive, "p99_us"),
                     r.value (adaptive, "p99_us") <= 1000.0 ? "met" : "MISSED", r.value (adaptive, "max_us"),
                     r.value (adaptive, "cpu_pct"), r.value (adaptive, "cpu_pct") <= 1.0 ? "met" : "MISSED");
        std::printf ("  10 ms polling over %.0f s: p50 %.0f us, p99 %.0f us, max %.0f us, reader CPU %.2f %% of a core\n",
                     r.value (polling, "seconds"), r.value (polling, "p50_us"), r.value (polling, "p99_us"),
                     r.value (polling, "max_us"), r.value (polling, "cpu_pct"));
    });
}
