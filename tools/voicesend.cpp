// voicesend: a headless host. It loads the built .vst3 through JUCE's VST3 hosting, exactly as
// a DAW would, sets bus, send switch and trim through the plug-in's own state, streams a tone
// or an audio file through it and checks that the audio comes back bit for bit.

#include "BusObstacle.h"
#include "HostPattern.h"
#include "HostedPlugin.h"
#include "X11Support.h"
#include "plugin/VoiceSendStateFormat.h"
#include "voicebus/VoiceBusFormat.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace
{
    struct Options
    {
        juce::File input;
        double toneHz = 0.0;
        double seconds = -1.0;
        double rate = 48000.0;
        bool rateGiven = false;
        int block = 512;
        int channels = 2;
        int bus = 0;
        float trimDb = 0.0f;
        bool sendOn = true;
        bool fast = false;
        vellumtone::HostPattern pattern;
        std::uint64_t seed = 1;
        double ppm = 0.0;
        juce::File plugin;
        juce::File stateIn, stateOut;
        juce::File snapshot;
        int ticks = 10;
    };

    const char* const usageIntro =
        "Usage: voicesend (--tone HZ | --input FILE) [OPTION]...\n"
        "  or:  voicesend --snapshot FILE.png [OPTION]...\n"
        "Loads the Vellumtone Audio Send plug-in the way a DAW does, streams audio through it\n"
        "onto a voice bus and checks that the audio comes back bit for bit and reaches the bus\n"
        "(exit status 0).\n"
        "\n"
        "Options:\n";

    struct OptionHelp { const char* option; const char* meaning; };

    const OptionHelp optionHelp[] = {
        { "--tone HZ", "a sine at half scale on every channel" },
        { "--input FILE", "a WAV, AIFF or FLAC file instead" },
        { "--seconds S", "how long (tone default 5 s; a file plays whole)" },
        { "--rate R", "host sample rate (default 48000; a file's own unless given)" },
        { "--block N", "block size (default 512)" },
        { "--channels 1|2", "mono/mono or stereo/stereo (default 2)" },
        { "--bus A-H", "the voice bus (default A)" },
        { "--trim DB", "trim of the sent copy (default 0)" },
        { "--off", "send switch off" },
        { "--state-in FILE", "load a raw state blob instead of --bus, --trim and --off" },
        { "--state-out FILE", "save the plug-in's state blob at the end" },
        { "--plugin PATH", "the .vst3 bundle (default: the one built here, else ~/.vst3, else /usr/lib/vst3)" },
        { "--pattern steady", "the host calls for blocks of --block in real time (the default)" },
        { "--pattern jitter:MS", "each block 0 to MS ms late at random, the lateness never adding up" },
        { "--pattern burst:N", "N blocks back to back, then a pause until the next N are due" },
        { "--pattern vary:MIN-MAX", "block sizes at random from MIN to MAX samples, in real time" },
        { "--pattern stall:EVERY_S:FOR_MS", "steady, but every EVERY_S s no call for FOR_MS ms; the blocks due" },
        { "", "meanwhile then come back to back until caught up, as hosts do" },
        { "--seed N", "the random draws of --pattern (default 1: a run repeats exactly)" },
        { "--ppm P", "the host's clock runs P ppm fast (negative: slow) against the machine's" },
        { "--fast", "no real-time pacing (block sizes still follow --pattern)" },
        { "--snapshot FILE.png", "afterwards, save what the plug-in's window shows" },
        { "--ticks N", "timer ticks (50 ms each) before the snapshot (default 10)" },
        { "--help", "this text" },
        { "--version", "the version" },
    };

    void printUsage()
    {
        std::fputs (usageIntro, stdout);

        for (const auto& help : optionHelp)
        {
            if (std::strlen (help.option) > 21)
                std::printf ("  %s\n  %-21s %s\n", help.option, "", help.meaning);   // a long option on a line of its own
            else
                std::printf ("  %-21s %s\n", help.option, help.meaning);
        }
    }

    int usageError (const juce::String& message)
    {
        std::fprintf (stderr, "voicesend: %s (voicesend --help lists the options)\n", message.toRawUTF8());
        return 2;
    }

    juce::File defaultPlugin()
    {
        const juce::File built (VT_DEFAULT_PLUGIN);

        if (built.isDirectory())
            return built;

        // Where a user install puts it, then the system folder (the .deb).
        const auto user = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                              .getChildFile (".vst3/Vellumtone Audio Send.vst3");
        const juce::File system ("/usr/lib/vst3/Vellumtone Audio Send.vst3");
        return user.isDirectory() || ! system.isDirectory() ? user : system;
    }

    bool parseNumber (const juce::String& text, double& value)
    {
        const auto trimmed = text.trim();

        if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789.-+eE"))
            return false;

        value = trimmed.getDoubleValue();
        return std::isfinite (value);
    }

    std::optional<juce::String> parse (const juce::StringArray& args, Options& o)
    {
        o.plugin = defaultPlugin();

        for (int i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];
            const bool hasValue = i + 1 < args.size();
            const juce::String value = hasValue ? args[i + 1] : juce::String();
            double number = 0.0;

            auto numberOption = [&] (double minimum, double maximum) -> bool
            {
                if (! hasValue || ! parseNumber (value, number) || number < minimum || number > maximum)
                    return false;

                ++i;
                return true;
            };

            if (a == "--input" && hasValue)            { o.input = juce::File::getCurrentWorkingDirectory().getChildFile (value); ++i; }
            else if (a == "--tone")                    { if (! numberOption (1.0, 1.0e5)) return "bad --tone"; o.toneHz = number; }
            else if (a == "--seconds")                 { if (! numberOption (0.001, 86400.0)) return "bad --seconds"; o.seconds = number; }
            else if (a == "--rate")                    { if (! numberOption (8000.0, 768000.0)) return "bad --rate"; o.rate = number; o.rateGiven = true; }
            else if (a == "--block")                   { if (! numberOption (1.0, 65536.0)) return "bad --block"; o.block = (int) number; }
            else if (a == "--channels")                { if (! numberOption (1.0, 2.0)) return "--channels takes 1 or 2"; o.channels = (int) number; }
            else if (a == "--trim")                    { if (! numberOption (-1000.0, 1000.0)) return "bad --trim"; o.trimDb = (float) number; }
            else if (a == "--off")                     { o.sendOn = false; }
            else if (a == "--fast")                    { o.fast = true; }
            else if (a == "--pattern" && hasValue)
            {
                if (auto problem = vellumtone::parseHostPattern (value.toStdString(), o.pattern))
                    return juce::String (*problem);
                ++i;
            }
            else if (a == "--seed")                    { if (! numberOption (0.0, 4294967295.0) || number != std::floor (number)) return "bad --seed"; o.seed = (std::uint64_t) number; }
            else if (a == "--ppm")                     { if (! numberOption (-10000.0, 10000.0)) return "bad --ppm"; o.ppm = number; }
            else if (a == "--bus" && hasValue)
            {
                const auto letter = value.toUpperCase();

                if (letter.length() != 1 || letter[0] < 'A' || letter[0] > 'H')
                    return "--bus takes a letter A to H";

                o.bus = letter[0] - 'A';
                ++i;
            }
            else if (a == "--plugin" && hasValue)      { o.plugin = juce::File::getCurrentWorkingDirectory().getChildFile (value); ++i; }
            else if (a == "--state-in" && hasValue)    { o.stateIn = juce::File::getCurrentWorkingDirectory().getChildFile (value); ++i; }
            else if (a == "--state-out" && hasValue)   { o.stateOut = juce::File::getCurrentWorkingDirectory().getChildFile (value); ++i; }
            else if (a == "--snapshot" && hasValue)    { o.snapshot = juce::File::getCurrentWorkingDirectory().getChildFile (value); ++i; }
            else if (a == "--ticks")                   { if (! numberOption (0.0, 1000.0)) return "bad --ticks"; o.ticks = (int) number; }
            else                                       return "unknown or incomplete option " + a;
        }

        if (o.toneHz > 0.0 && o.input != juce::File())
            return "give only one of --tone HZ and --input FILE";

        if (o.toneHz <= 0.0 && o.input == juce::File())
        {
            if (o.snapshot == juce::File())
                return "give one of --tone HZ and --input FILE";

            o.toneHz = 440.0;   // a snapshot shows the meter with a short tone behind it
            o.seconds = o.seconds > 0.0 ? o.seconds : 0.2;
            o.fast = true;
        }

        return std::nullopt;
    }

    /** Where the audio comes from: a sine on every channel, or a file read block by block. */
    class Source
    {
    public:
        bool open (const Options& o, juce::String& error)
        {
            if (o.toneHz > 0.0)
            {
                rate = o.rate;
                totalSamples = (juce::int64) std::llround ((o.seconds > 0.0 ? o.seconds : 5.0) * rate);
                toneHz = o.toneHz;
                return true;
            }

            formats.registerBasicFormats();
            reader.reset (formats.createReaderFor (o.input));

            if (reader == nullptr)
            {
                error = "can't read " + o.input.getFullPathName();
                return false;
            }

            rate = o.rateGiven ? o.rate : reader->sampleRate;
            totalSamples = reader->lengthInSamples;

            if (o.seconds > 0.0)
                totalSamples = std::min (totalSamples, (juce::int64) std::llround (o.seconds * rate));

            return true;
        }

        /** Fills buffer (already sized) with the next samples; returns how many are real. */
        int next (juce::AudioBuffer<float>& buffer)
        {
            const int n = (int) std::min<juce::int64> (buffer.getNumSamples(), totalSamples - position);
            buffer.clear();

            if (n <= 0)
                return 0;

            if (reader != nullptr)
            {
                const int fileChannels = (int) reader->numChannels;
                fileBuffer.setSize (fileChannels, n, false, false, true);
                reader->read (&fileBuffer, 0, n, position, true, true);

                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    buffer.copyFrom (c, 0, fileBuffer, std::min (c, fileChannels - 1), 0, n);
            }
            else
            {
                for (int i = 0; i < n; ++i)
                {
                    const auto s = (float) (0.5 * std::sin (juce::MathConstants<double>::twoPi * toneHz * (double) (position + i) / rate));

                    for (int c = 0; c < buffer.getNumChannels(); ++c)
                        buffer.setSample (c, i, s);
                }
            }

            position += n;
            return n;
        }

        juce::int64 remaining() const noexcept { return totalSamples - position; }

        double rate = 48000.0;
        juce::int64 totalSamples = 0;

    private:
        juce::AudioFormatManager formats;
        std::unique_ptr<juce::AudioFormatReader> reader;
        juce::AudioBuffer<float> fileBuffer;
        double toneHz = 0.0;
        juce::int64 position = 0;
    };

    /** Opens the plug-in's editor as a host window, lets its timer run, and saves what the
        window shows (the plug-in draws into its own X window, so the screen is read back). */
    bool saveSnapshot (juce::AudioPluginInstance& plugin, const Options& o)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());

        if (editor == nullptr)
        {
            std::fprintf (stderr, "voicesend: the plug-in has no editor\n");
            return false;
        }

        editor->addToDesktop (0);
        editor->setVisible (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (o.ticks * 50 + 250);

        std::vector<std::uint32_t> pixels;
        const int w = editor->getWidth(), h = editor->getHeight();
        auto* peer = editor->getPeer();

        if (peer == nullptr || ! vellumtone::captureWindow ((unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle(), w, h, pixels))
        {
            std::fprintf (stderr, "voicesend: could not read the editor window back\n");
            return false;
        }

        juce::Image image (juce::Image::ARGB, w, h, false);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.setPixelAt (x, y, juce::Colour (pixels[(size_t) (y * w + x)]));

        editor.reset();
        o.snapshot.deleteFile();
        juce::FileOutputStream out (o.snapshot);
        juce::PNGImageFormat png;

        if (! out.openedOk() || ! png.writeImageToStream (image, out))
        {
            std::fprintf (stderr, "voicesend: can't write %s\n", o.snapshot.getFullPathName().toRawUTF8());
            return false;
        }

        std::printf ("voicesend: saved the editor (%dx%d, after %d timer ticks) to %s\n", w, h, o.ticks, o.snapshot.getFullPathName().toRawUTF8());
        return true;
    }

    /** The bus and send switch the plug-in took, as its own state says (also with --state-in). */
    vellumtone::VoiceSendState settingsTaken (juce::AudioPluginInstance& plugin, const vellumtone::VoiceSendState& asked)
    {
        juce::MemoryBlock savedByHost;
        plugin.getStateInformation (savedByHost);
        const auto saved = vellumtone::unwrapFromHost (savedByHost);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        auto taken = vellumtone::VoiceSendState::fromXml (xml.get()).value_or (asked);
        taken.bus = std::clamp (taken.bus, 0, vellumtone::kNumVoiceBuses - 1);
        return taken;
    }

    struct BusLook
    {
        int result = VOICEBUS_OK;
        voicebus_bus_info info {};
    };

    BusLook lookAt (int bus)
    {
        BusLook look;
        look.result = voicebus_probe (vellumtone::voiceBusLetter (bus), &look.info, sizeof (look.info));
        return look;
    }

    /** Why the plug-in could not send on bus, judged from looks at it before and after the run;
        nullptr when it could. The plug-in itself tells nobody but its window. */
    const char* sendingProblem (int bus, const BusLook& before, const BusLook& after, bool sendOn, juce::int64 blocks)
    {
        if (const char* obstacle = vellumtone::busObstacle (bus, after.result, after.info))
            return obstacle;

        if (! after.info.exists || after.info.format != VOICEBUS_FORMAT_OK)
            return "the bus could not be opened";

        const std::uint64_t counted = before.result == VOICEBUS_OK && before.info.exists ? before.info.block_counter : 0;

        if (sendOn && blocks > 0 && after.info.block_counter == counted)
            return "no block reached the bus";

        return nullptr;
    }

    int run (const Options& o)
    {
        Source source;
        juce::String error;

        if (! source.open (o, error))
            return usageError (error);

        vellumtone::HostSchedule schedule (o.pattern, o.block, source.rate, o.ppm, o.seed);
        const int largestBlock = schedule.largestBlock();
        auto plugin = vellumtone::loadVst3 (o.plugin, source.rate, largestBlock, error);

        if (plugin == nullptr)
        {
            std::fprintf (stderr, "voicesend: %s\n", error.toRawUTF8());
            return 1;
        }

        const auto set = o.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);

        if (! plugin->setBusesLayout (layout))
        {
            std::fprintf (stderr, "voicesend: the plug-in refused %d channels\n", o.channels);
            return 1;
        }

        juce::MemoryBlock state;

        if (o.stateIn != juce::File())
        {
            if (! o.stateIn.loadFileAsData (state))
                return usageError ("can't read " + o.stateIn.getFullPathName());
        }
        else
        {
            const vellumtone::VoiceSendState settings { o.bus, o.sendOn, o.trimDb };
            juce::AudioProcessor::copyXmlToBinary (settings.toXml(), state);
        }

        const auto hostState = vellumtone::wrapForHost (state);
        plugin->setStateInformation (hostState.getData(), (int) hostState.getSize());
        plugin->setRateAndBufferSizeDetails (source.rate, largestBlock);
        plugin->prepareToPlay (source.rate, largestBlock);

        const auto taken = settingsTaken (*plugin, { o.bus, o.sendOn, o.trimDb });
        const auto busBefore = lookAt (taken.bus);

        juce::AudioBuffer<float> input (o.channels, largestBlock), io (o.channels, largestBlock);
        juce::MidiBuffer midi;
        juce::int64 blocks = 0, differingBlocks = 0;
        float peak = 0.0f;

        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();

        while (source.remaining() > 0)
        {
            const auto due = schedule.next (source.remaining());
            input.setSize (o.channels, due.size, false, false, true);
            const int n = source.next (input);

            if (n <= 0)
                break;

            io.makeCopyOf (input, true);
            midi.clear();

            // Pace like a live host: each block when the pattern has it due.
            if (! o.fast)
                std::this_thread::sleep_until (started + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (due.due)));

            plugin->processBlock (io, midi);
            peak = std::max (peak, input.getMagnitude (0, n));

            for (int c = 0; c < o.channels; ++c)
                if (std::memcmp (io.getReadPointer (c), input.getReadPointer (c), (size_t) n * sizeof (float)) != 0)
                {
                    ++differingBlocks;
                    break;
                }

            ++blocks;
        }

        plugin->releaseResources();
        const auto busAfter = lookAt (taken.bus);

        if (o.stateOut != juce::File())
        {
            juce::MemoryBlock savedByHost;
            plugin->getStateInformation (savedByHost);
            const auto out = vellumtone::unwrapFromHost (savedByHost);

            if (! o.stateOut.replaceWithData (out.getData(), out.getSize()))
                std::fprintf (stderr, "voicesend: can't write %s\n", o.stateOut.getFullPathName().toRawUTF8());
        }

        if (o.snapshot != juce::File() && ! saveSnapshot (*plugin, o))
            return 1;

        plugin.reset();

        const bool exact = differingBlocks == 0;
        const auto settings = o.stateIn != juce::File()
            ? "state from " + o.stateIn.getFullPathName()
            : juce::String::formatted ("bus %c, trim %.1f dB, send %s", 'A' + o.bus, (double) o.trimDb, o.sendOn ? "on" : "off");
        std::printf ("voicesend: %lld blocks of up to %d samples at %.0f Hz, %d channel(s), %s\n",
                     (long long) blocks, largestBlock, source.rate, o.channels, settings.toRawUTF8());
        std::printf ("voicesend: input peak %.1f dB; pass-through %s (%lld of %lld blocks identical)\n",
                     (double) juce::Decibels::gainToDecibels (peak, -200.0f),
                     exact ? "bit-exact" : "ALTERED", (long long) (blocks - differingBlocks), (long long) blocks);

        if (const char* problem = sendingProblem (taken.bus, busBefore, busAfter, taken.enabled, blocks))
        {
            std::fprintf (stderr, "voicesend: nothing was sent on bus %c: %s\n", vellumtone::voiceBusLetter (taken.bus), problem);
            return 1;
        }

        return exact ? 0 : 1;
    }
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.contains ("--help") || args.contains ("-h"))
    {
        printUsage();
        return 0;
    }

    if (args.contains ("--version"))
    {
        std::printf ("voicesend (Vellumtone Audio Send) %s\n", VT_VERSION);
        return 0;
    }

    Options options;

    if (auto problem = parse (args, options))
        return usageError (*problem);

    if (options.snapshot != juce::File()
        && ! (vellumtone::ensureDisplay() && vellumtone::internWindowManagerAtoms()))
    {
        std::fprintf (stderr, "voicesend: no X display, and no Xvfb could be started for the snapshot\n");
        return 1;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    return run (options);
}
