// voicebus: look at the eight voice buses, listen to one as the receiver would, or remove a
// leftover segment. Users run it to find out whether sending works.

#include "RingReader.h"
#include "WavWriter.h"
#include "voicebus/VoiceBusMapping.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone;
using Clock = std::chrono::steady_clock;

namespace
{
    std::atomic<bool> stopRequested { false };

    void onSignal (int) { stopRequested.store (true); }

    const char* const usage = "usage: voicebus status [--watch]\n"
                              "       voicebus listen BUS [--seconds S] [--record FILE.wav]\n"
                              "       voicebus remove BUS\n"
                              "       voicebus --help\n"
                              "\n"
                              "  status    one table of the eight voice buses A-H; --watch refreshes it every second\n"
                              "  listen    attach to BUS as its receiver, show a live meter, optionally record a WAV;\n"
                              "            --seconds S ends it after S seconds, Ctrl-C ends it too\n"
                              "  remove    unlink BUS's segment (POSIX segments outlive their holders)\n";

    int usageError (const std::string& message)
    {
        std::fprintf (stderr, "voicebus: %s (voicebus --help shows the usage)\n", message.c_str());
        return 2;
    }

    bool parseBus (const std::string& text, int& bus)
    {
        if (text.size() != 1)
            return false;

        const char c = (char) std::toupper ((unsigned char) text[0]);

        if (c < 'A' || c > 'H')
            return false;

        bus = c - 'A';
        return true;
    }

    bool parseSeconds (const char* text, double& seconds)
    {
        char* end = nullptr;
        seconds = std::strtod (text, &end);
        return end != text && *end == '\0' && std::isfinite (seconds) && seconds > 0.0;
    }

    std::string busName (int bus) { return std::string (kVoiceBusNamePrefix) + voiceBusLetter (bus); }

    template <typename T>
    T load (T& field) { return headerWord (field).load (std::memory_order_acquire); }

    std::string formatState (std::uint32_t magic)
    {
        if (magic == kVoiceBusMagic)  return "ok";
        if (magic == 0)               return "not initialised";

        char text[32];
        std::snprintf (text, sizeof (text), "foreign 0x%08X", magic);
        return text;
    }

    void printStatusTable()
    {
        struct Sample { std::uint64_t senderWords = 0, heartbeat = 0; };
        std::vector<std::unique_ptr<VoiceBusMapping>> mapped;
        Sample first[kNumVoiceBuses];

        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
        {
            mapped.push_back (std::make_unique<VoiceBusMapping> (busName (bus), VoiceBusMapping::existingOnly));

            if (auto* s = mapped.back()->get())
                first[bus] = { load (s->header.blockCounter) + load (s->header.writeIndex), load (s->header.receiverHeartbeat) };
        }

        // Liveliness: did the sender's or the receiver's words move within 100 ms?
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

        std::printf ("%-4s %-8s %-18s %-18s %8s %11s %10s %20s %-7s %-8s\n",
                     "BUS", "SEGMENT", "FORMAT", "SENDER ID", "RATE", "WRITEINDEX", "BLOCKS", "HEARTBEAT", "SENDER", "RECEIVER");

        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
        {
            auto* s = mapped[(size_t) bus]->get();

            if (s == nullptr)
            {
                std::printf ("%-4c %-8s\n", voiceBusLetter (bus), "absent");
                continue;
            }

            auto& h = s->header;
            const auto magic = load (h.magic);
            const bool ours = magic == kVoiceBusMagic;
            const bool senderAlive = load (h.blockCounter) + load (h.writeIndex) != first[bus].senderWords;
            const bool receiverAlive = load (h.receiverHeartbeat) != first[bus].heartbeat;

            std::printf ("%-4c %-8s %-18s 0x%016llX %8.0f %11u %10llu %20llu %-7s %-8s\n",
                         voiceBusLetter (bus), "yes", formatState (magic).c_str(),
                         (unsigned long long) load (h.senderId), ours ? load (h.sampleRate) : 0.0,
                         load (h.writeIndex), (unsigned long long) load (h.blockCounter),
                         (unsigned long long) load (h.receiverHeartbeat),
                         senderAlive ? "alive" : "-", receiverAlive ? "alive" : "-");
        }
    }

    //==============================================================================
    // status

    struct StatusOptions
    {
        bool watch = false;
    };

    std::optional<std::string> parseStatus (const std::vector<std::string>& args, StatusOptions& o)
    {
        for (const auto& a : args)
        {
            if (a == "--watch")
                o.watch = true;
            else
                return "unknown option " + a;
        }

        return std::nullopt;
    }

    int runStatus (const StatusOptions& o)
    {
        const bool watch = o.watch;
        if (! watch)
        {
            printStatusTable();
            return 0;
        }

        while (! stopRequested.load())
        {
            std::printf ("\033[H\033[2J");
            printStatusTable();
            std::fflush (stdout);

            for (int i = 0; i < 9 && ! stopRequested.load(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        return 0;
    }

    double toDb (float peak) { return peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -INFINITY; }

    //==============================================================================
    // listen

    struct ListenOptions
    {
        int bus = 0;
        double seconds = 0.0;
        std::string wavPath;
    };

    std::optional<std::string> parseListen (const std::vector<std::string>& args, ListenOptions& o)
    {
        if (args.empty() || ! parseBus (args[0], o.bus))
            return "listen needs a bus letter A to H";

        for (size_t i = 1; i < args.size(); ++i)
        {
            const std::string& option = args[i];

            if (option == "--seconds" && i + 1 < args.size())
            {
                if (! parseSeconds (args[++i].c_str(), o.seconds))
                    return "bad --seconds value " + args[i];
            }
            else if (option == "--record" && i + 1 < args.size())
            {
                o.wavPath = args[++i];
            }
            else
            {
                return "unknown or incomplete option " + option;
            }
        }

        return std::nullopt;
    }

    int runListen (const ListenOptions& o)
    {
        const int bus = o.bus;
        const double seconds = o.seconds;
        const std::string& wavPath = o.wavPath;
        VoiceBusMapping mapping (busName (bus));

        if (! mapping.ok())
        {
            std::fprintf (stderr, "voicebus: can't open %s (owned by another user, too short, or /dev/shm is full)\n", busName (bus).c_str());
            return 1;
        }

        auto& segment = mapping.segment();
        WavWriter wav;

        if (! wavPath.empty() && ! wav.open (wavPath))
        {
            std::fprintf (stderr, "voicebus: can't write %s\n", wavPath.c_str());
            return 1;
        }

        // The heartbeat is the only word a receiver writes: it keeps changing it while it listens.
        std::atomic<bool> listening { true };
        std::thread heartbeat ([&] {
            std::uint64_t beat = std::random_device{}() | 1u;

            while (listening.load())
            {
                headerWord (segment.header.receiverHeartbeat).store (++beat, std::memory_order_relaxed);
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        });

        RingReader reader (segment);
        const auto started = Clock::now();
        const auto deadline = seconds > 0.0 ? started + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds))
                                            : Clock::time_point::max();
        auto nextMeter = started;
        const bool showMeter = ::isatty (STDERR_FILENO) != 0;   // a live line only makes sense on a terminal
        float meterPeak = 0.0f, totalPeak = 0.0f;
        double rate = 0.0;

        std::fprintf (stderr, "listening on bus %c (Ctrl-C to stop)\n", voiceBusLetter (bus));

        while (! stopRequested.load() && Clock::now() < deadline)
        {
            if (load (segment.header.magic) == kVoiceBusMagic)
            {
                reader.read ([&] (const float* samples, std::uint32_t count) {
                    for (std::uint32_t i = 0; i < count; ++i)
                        meterPeak = std::max (meterPeak, std::abs (samples[i]));

                    wav.write (samples, count);
                });

                const double headerRate = load (segment.header.sampleRate);

                if (headerRate > 0.0)
                    rate = headerRate;
            }

            if (showMeter && Clock::now() >= nextMeter)
            {
                totalPeak = std::max (totalPeak, meterPeak);
                std::fprintf (stderr, "\r  peak %7.1f dB | %6.0f Hz | received %10llu | lost %8llu   ",
                              toDb (meterPeak), rate, (unsigned long long) reader.received, (unsigned long long) reader.lost);
                meterPeak = 0.0f;
                nextMeter += std::chrono::milliseconds (100);
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        totalPeak = std::max (totalPeak, meterPeak);
        listening.store (false);
        heartbeat.join();

        const bool wavOk = wav.isOpen() ? wav.finish (rate) : true;
        const double elapsed = std::chrono::duration<double> (Clock::now() - started).count();

        if (showMeter)
            std::fprintf (stderr, "\n");

        std::printf ("bus %c: %.2f s listened, sample rate %.0f Hz, %llu samples received (%.2f s of audio), %llu lost, peak %.1f dB\n",
                     voiceBusLetter (bus), elapsed, rate, (unsigned long long) reader.received,
                     rate > 0.0 ? (double) reader.received / rate : 0.0,
                     (unsigned long long) reader.lost, toDb (totalPeak));

        if (! wavPath.empty())
            std::printf ("%s %s\n", wavOk ? "recorded to" : "failed to finish", wavPath.c_str());

        return wavOk ? 0 : 1;
    }
    //==============================================================================
    // remove

    struct RemoveOptions
    {
        int bus = 0;
    };

    std::optional<std::string> parseRemove (const std::vector<std::string>& args, RemoveOptions& o)
    {
        if (args.size() != 1 || ! parseBus (args[0], o.bus))
            return "remove needs one bus letter A to H";

        return std::nullopt;
    }

    int runRemove (const RemoveOptions& o)
    {
        if (! removeNamedSegment (busName (o.bus).c_str()))
        {
            std::fprintf (stderr, "voicebus: no segment %s to remove\n", busName (o.bus).c_str());
            return 1;
        }

        std::printf ("removed %s\n", busName (o.bus).c_str());
        return 0;
    }

    //==============================================================================
    /** Parses a subcommand's arguments into its options and runs it: status 2 and a one-line
        error for bad arguments, otherwise what the command returns. */
    template <typename Options, typename Parse, typename Run>
    int dispatch (const std::vector<std::string>& args, Parse parse, Run run)
    {
        Options options;

        if (const auto problem = parse (args, options))
            return usageError (*problem);

        return run (options);
    }
    }   // namespace

    int main (int argc, char** argv)
    {
        std::signal (SIGINT, onSignal);
        std::signal (SIGTERM, onSignal);

        if (argc < 2)
            return usageError ("no command given");

        const std::string command = argv[1];
        const std::vector<std::string> args (argv + 2, argv + argc);

        if (command == "--help" || command == "-h" || command == "help")
        {
            std::fputs (usage, stdout);
            return 0;
        }

        if (command == "status")
            return dispatch<StatusOptions> (args, parseStatus, runStatus);
        if (command == "listen")
            return dispatch<ListenOptions> (args, parseListen, runListen);
        if (command == "remove")
            return dispatch<RemoveOptions> (args, parseRemove, runRemove);

        return usageError ("unknown command " + command);
    }
