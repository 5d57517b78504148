// A long soak: 10^8 samples through the built plug-in, hosted as voicesend hosts it, to a
// reader of the library that waits for blocks as readers do, as fast as the reader keeps up.
// Every sample must arrive, bit for bit; the run reports its speed against real time and the
// CPU it took. VT_SOAK_SAMPLES sets another length.

#include "HostedPlugin.h"
#include "PrivateShm.h"
#include "voicebus.h"
#include "voicebus/VoiceBusFormat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
    /** Sample k of the stream: 24 bits of a scrambled counter, exact in a float, so the mono
        mix of two equal channels (x + x) / 2 and a trim of 0 dB give back exactly x. */
    float sampleAt (std::uint64_t k)
    {
        const auto bits = (std::uint32_t) ((k * 2654435761u) >> 8) & 0xFFFFFFu;
        return (float) bits / 16777216.0f - 0.5f;
    }

    double cpuSeconds()
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);
        return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec + 1e-6 * (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
}

TEST (Soak, HundredMillionSamplesArriveWholeAndBitExact)
{
    const auto total = (std::uint64_t) std::strtoull (std::getenv ("VT_SOAK_SAMPLES") != nullptr ? std::getenv ("VT_SOAK_SAMPLES") : "100000000", nullptr, 10);
    constexpr int block = 4096;
    constexpr double rate = 48000.0;

    juce::String error;
    auto plugin = vellumtone::loadVst3 (juce::File (VT_VST3_BUNDLE), rate, block, error);
    ASSERT_NE (plugin, nullptr) << error;
    plugin->prepareToPlay (rate, block);

    voicebus_reader* reader = nullptr;
    ASSERT_EQ (voicebus_open ('A', &reader), VOICEBUS_OK);

    std::atomic<std::uint64_t> received { 0 }, mismatches { 0 };
    std::atomic<bool> readerGone { false };
    std::thread receiver ([&] {
        std::vector<float> got (vellumtone::kVoiceBusRingSize);
        std::uint64_t at = 0;

        while (at < total)
        {
            if (voicebus_wait (reader, block, 1000) == VOICEBUS_ERR_TIMEOUT)
                break;   // the sender is gone: the counts below say what was missed

            const long n = voicebus_read (reader, got.data(), (long) got.size());
            for (long i = 0; i < n; ++i)
                if (got[(size_t) i] != sampleAt (at + (std::uint64_t) i))
                    mismatches.fetch_add (1, std::memory_order_relaxed);

            at += (std::uint64_t) n;
            received.store (at, std::memory_order_release);
        }

        readerGone = true;
    });

    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = cpuSeconds();

    for (std::uint64_t sent = 0; sent < total; sent += block)
    {
        // The ring holds 32768 samples. A real-time sender is paced by its clock; this one is
        // paced by the reader, staying within two blocks of it. (The reader also keeps clear
        // of the largest jump of the write index it has seen, which a sender this fast makes
        // large: much further ahead and it would rightly count samples as lost.)
        while (sent - received.load (std::memory_order_acquire) > 2 * block && ! readerGone.load())
            std::this_thread::yield();

        if (readerGone.load())
            break;   // it stopped hearing anything: the expectations below say what was missed

        for (int i = 0; i < block; ++i)
        {
            io.setSample (0, i, sampleAt (sent + (std::uint64_t) i));
            io.setSample (1, i, sampleAt (sent + (std::uint64_t) i));
        }

        plugin->processBlock (io, midi);
    }

    receiver.join();
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;

    voicebus_stats stats {};
    voicebus_get_stats (reader, &stats, sizeof (stats));
    voicebus_close (reader);

    std::printf ("%llu samples in %.1f s: %.1fx real time at 48 kHz; CPU %.1f s (%.0f %% of one core); "
                 "received %llu, lost %llu, not bit-exact %llu\n",
                 (unsigned long long) total, seconds, (double) total / rate / seconds, cpu, 100.0 * cpu / seconds,
                 (unsigned long long) received.load(), (unsigned long long) stats.lost, (unsigned long long) mismatches.load());

    EXPECT_EQ (received.load(), (total + block - 1) / block * block);
    EXPECT_EQ (stats.lost, 0u);
    EXPECT_EQ (mismatches.load(), 0u);
    EXPECT_GE ((double) total / rate / seconds, 10.0) << "at least ten times real time";
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    vellumtone::test::isolateFromTheUserOrSkipAll();   // the plug-in maps the real bus names
    return RUN_ALL_TESTS();
}
