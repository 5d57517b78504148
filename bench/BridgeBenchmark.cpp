// What one output period costs the bridge's engine on the real-time thread: a 44.1 kHz sender
// into a 48 kHz graph of 256-frame periods, the loop locked, the blocks the period needs pushed
// first (the feeding thread's share). The baseline is the resampler alone producing the same
// period from the same ratio: the rest is what measuring, steering and the buffer add.

#include "RatioReporter.h"
#include "bridge/BridgeEngine.h"

#include <zita-resampler/vresampler.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace vellumtone;

namespace
{
    constexpr double senderRate = 44100.0, outputRate = 48000.0;
    constexpr std::uint32_t block = 441, period = 256;

    /** A sender and an output on an exact timeline, the engine between them. */
    struct Timeline
    {
        Timeline() : engine (outputRate)
        {
            engine.setSenderRate (senderRate);
            engine.setTargetFill (0.02);

            for (std::uint32_t i = 0; i < tone.size(); ++i)
                tone[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * i / senderRate));
        }

        /** One output period, with the blocks due by then pushed first. */
        void period()
        {
            const double now = (double) frame / outputRate;

            while ((double) (sent + block) / senderRate <= now)
            {
                sent += block;
                engine.push (tone.data(), block, (std::uint64_t) ((1000.0 + (double) sent / senderRate) * 1e6));
            }

            engine.process (out.data(), ::period, (std::uint64_t) ((1000.0 + now) * 1e6), frame);
            frame += ::period;
        }

        BridgeEngine engine;
        std::vector<float> tone = std::vector<float> (block), out = std::vector<float> (::period);
        std::uint64_t sent = 0, frame = 0;
    };

    void BM_BridgePeriod (benchmark::State& state)
    {
        Timeline t;

        for (int i = 0; i < (int) (30.0 * outputRate / period); ++i)   // thirty seconds: locked
            t.period();

        for (auto _ : state)
        {
            t.period();
            benchmark::DoNotOptimize (t.out.data());
        }

        state.counters["locked"] = t.engine.status().locked ? 1.0 : 0.0;
    }

    void BM_ResamplerAloneBaseline (benchmark::State& state)
    {
        VResampler resampler;
        resampler.setup (outputRate / senderRate, 1, 48);
        std::vector<float> in (4096), out (period);

        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) i / senderRate));

        for (auto _ : state)
        {
            resampler.set_rratio (1.0 / (1.0 + 20e-6));
            resampler.inp_data = in.data();
            resampler.inp_count = (unsigned) in.size();
            resampler.out_data = out.data();
            resampler.out_count = period;
            resampler.process();
            benchmark::DoNotOptimize (out.data());
        }
    }

    BENCHMARK (BM_BridgePeriod);
    BENCHMARK (BM_ResamplerAloneBaseline);
} // namespace

int main (int argc, char** argv)
{
    return bench::runWithRatios (argc, argv, [] (bench::RatioReporter& r) {
        r.ratio ("a 256-frame period: bridge engine / resampler alone", r.value ("BM_BridgePeriod"), r.value ("BM_ResamplerAloneBaseline"));
        std::printf ("  a period of the engine: %.2f us (%.2f %% of the period's 5.33 ms)\n", r.value ("BM_BridgePeriod") * 1e-3,
                     r.value ("BM_BridgePeriod") * 1e-3 / (period / outputRate * 1e6) * 100.0);
    });
}
