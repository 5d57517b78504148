// How much the send path costs against what it must at least do: copy the host's samples in
// and the mono samples out (memcpy), and what a plain lock-free ring write costs (JACK's).
// Figures are ratios against baselines measured in the same run, so they hold on any machine.

#include "RatioReporter.h"
#include "plugin/VoiceSendProcessor.h"
#include "voicebus/NamedSegment.h"

#include <benchmark/benchmark.h>
#include <jack/ringbuffer.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vellumtone;

namespace
{
    const std::string busPrefix = "VtBench_" + std::to_string (::getpid()) + "_";

    void removeBenchBuses()
    {
        for (int b = 0; b < kNumVoiceBuses; ++b)
            removeNamedSegment ((busPrefix + voiceBusLetter (b)).c_str());
    }

    void BM_ProcessBlock (benchmark::State& state)
    {
        const int channels = (int) state.range (0), n = (int) state.range (1);
        VoiceSendProcessor processor { busPrefix };
        processor.prepareToPlay (48000.0, n);
        processor.gainDb = -3.0f;   // the trim multiply is part of the real work

        juce::AudioBuffer<float> buffer (channels, n);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, (float) ((i * 7 + c) % 100) * 0.01f - 0.5f);

        juce::MidiBuffer midi;

        for (auto _ : state)
        {
            processor.processBlock (buffer, midi);
            benchmark::ClobberMemory();
        }

        state.SetBytesProcessed (state.iterations() * (int64_t) (channels + 1) * n * (int64_t) sizeof (float));
    }

    /** The floor for processBlock: reading the host's channels and writing the mono ring. */
    void BM_MemcpyBaseline (benchmark::State& state)
    {
        const int channels = (int) state.range (0), n = (int) state.range (1);
        const size_t bytes = (size_t) (channels + 1) * (size_t) n * sizeof (float);
        std::vector<char> from (bytes, 1), to (bytes);

        for (auto _ : state)
        {
            std::memcpy (to.data(), from.data(), bytes);
            benchmark::DoNotOptimize (to.data());
            benchmark::ClobberMemory();
        }

        state.SetBytesProcessed (state.iterations() * (int64_t) bytes);
    }

    void BM_WriteBlock (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        VoiceBus bus { busPrefix };
        bus.open (1);
        std::vector<float> samples ((size_t) n, 0.25f);

        for (auto _ : state)
        {
            bus.writeBlock (samples.data(), n, 48000.0);
            benchmark::ClobberMemory();
        }

        state.SetBytesProcessed (state.iterations() * n * (int64_t) sizeof (float));
    }

    void BM_JackRingbufferWrite (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        const size_t bytes = (size_t) n * sizeof (float);
        jack_ringbuffer_t* ring = jack_ringbuffer_create (kVoiceBusRingSize * sizeof (float));
        std::vector<float> samples ((size_t) n, 0.25f);

        for (auto _ : state)
        {
            jack_ringbuffer_write (ring, reinterpret_cast<const char*> (samples.data()), bytes);
            jack_ringbuffer_read_advance (ring, bytes);   // a reader that keeps up, at the cost of two stores
            benchmark::ClobberMemory();
        }

        jack_ringbuffer_free (ring);
        state.SetBytesProcessed (state.iterations() * (int64_t) bytes);
    }

    BENCHMARK (BM_ProcessBlock)->ArgsProduct ({ { 1, 2 }, { 64, 512, 4096 } });
    BENCHMARK (BM_MemcpyBaseline)->ArgsProduct ({ { 1, 2 }, { 64, 512, 4096 } });
    BENCHMARK (BM_WriteBlock)->Arg (64)->Arg (512)->Arg (4096);
    BENCHMARK (BM_JackRingbufferWrite)->Arg (64)->Arg (512)->Arg (4096);

} // namespace

int main (int argc, char** argv)
{
    const int result = bench::runWithRatios (argc, argv, [] (bench::RatioReporter& r) {
        for (int channels : { 1, 2 })
            for (int n : { 64, 512, 4096 })
            {
                const auto args = "/" + std::to_string (channels) + "/" + std::to_string (n);
                r.ratio ("processBlock" + args + " / memcpy(input+ring)", r.value ("BM_ProcessBlock" + args),
                         r.value ("BM_MemcpyBaseline" + args), channels == 2 && n == 512 ? 3.0 : 0.0);
            }

        for (int n : { 64, 512, 4096 })
            r.ratio ("writeBlock/" + std::to_string (n) + " / jack_ringbuffer_write", r.value ("BM_WriteBlock/" + std::to_string (n)),
                     r.value ("BM_JackRingbufferWrite/" + std::to_string (n)), n == 512 ? 1.0 : 0.0);
    });

    removeBenchBuses();
    return result;
}
