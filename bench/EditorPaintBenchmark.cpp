// What one repaint of the whole window costs: the editor repaints 20 times a second, so
// this is the plug-in's steady load on the host's message thread. Painted at 100 % and at
// 200 % (a host window on a 2x display: twice the pixels, same layout).

#include "editor/VoiceSendEditor.h"
#include "plugin/VoiceSendProcessor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

using namespace vellumtone;

namespace
{
    void BM_PaintWindow (benchmark::State& state)
    {
        const int scale = (int) state.range (0);
        const std::string prefix = "VtBenchPaint_" + std::to_string (::getpid()) + "_";
        VoiceSendProcessor processor { prefix };
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

        // A live meter: the level sits inside the third zone.
        processor.prepareToPlay (48000.0, 64);
        juce::AudioBuffer<float> buffer (1, 64);
        buffer.clear();
        buffer.setSample (0, 0, 0.6f);
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);

        juce::Image image (juce::Image::ARGB, 320 * scale / 100, 190 * scale / 100, true);

        for (auto _ : state)
        {
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale ((float) scale / 100.0f));
            editor->paintEntireComponent (g, true);
            benchmark::DoNotOptimize (image.getPixelAt (100, 100));
        }

        editor.reset();

        for (char bus = 'A'; bus <= 'H'; ++bus)
            ::shm_unlink (("/" + prefix + bus).c_str());
    }

    BENCHMARK (BM_PaintWindow)->Arg (100)->Arg (200)->Unit (benchmark::kMicrosecond);
}

int main (int argc, char** argv)
{
    // Fonts read the interface scale from the shared settings; the benchmark brings its own.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vt_paint_bench_" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    folder.getChildFile ("Vellumtone").createDirectory();
    folder.getChildFile ("Vellumtone/settings.json").replaceWithText (R"({"sessionId": "bench", "uiScale": 100})");
    ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);

    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    {
        const juce::ScopedJuceInitialiser_GUI juce;
        benchmark::RunSpecifiedBenchmarks();
    }

    benchmark::Shutdown();
    folder.deleteRecursively();
    return 0;
}
