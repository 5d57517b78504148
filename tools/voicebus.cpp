// voicebus: look at the eight voice buses, listen to one as the receiver would, or remove a
// leftover segment. Users run it to find out whether sending works.

#include "BridgeAnnouncement.h"
#include "BridgeCommand.h"
#include "BridgeFigures.h"
#include "BusObstacle.h"
#include "WavWriter.h"
#include "voicebus.h"
#include "voicebus/VoiceBusMapping.h"

#include <atomic>
#include <cerrno>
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

    // In the layout help2man reads (usage lines, then lists under headings), since the man
    // page is made from it.
    const char* const usage =
        "Usage: voicebus status [--watch] [--json]\n"
        "  or:  voicebus listen BUS [--seconds S] [--record FILE.wav]\n"
        "  or:  voicebus remove BUS\n"
        "  or:  voicebus bridge BUS [BRIDGE OPTION]...\n"
        "  or:  voicebus --help | --version\n"
        "Watch, read, remove and bridge the Vellumtone voice buses A-H.\n"
        "\n"
        "Commands:\n"
        "  status            one table of the eight voice buses; --watch refreshes it every second;\n"
        "                    --json prints one JSON object instead (with --watch, one a line)\n"
        "  listen BUS        attach to BUS as its receiver and show a live meter; --seconds S ends it\n"
        "                    after S seconds (Ctrl-C ends it too), --record FILE.wav records what\n"
        "                    arrives, as 32-bit float at the bus's rate\n"
        "  remove BUS        unlink BUS's segment (POSIX segments outlive their holders)\n"
        "  bridge BUS        BUS in the audio graph, resampled to its rate and clock: a PipeWire source\n"
        "                    (\"voicebus-BUS\", a microphone to every application) or a JACK client of\n"
        "                    that name whose port \"out\" carries it. When the server goes away it\n"
        "                    waits for it and reconnects. Ctrl-C or SIGTERM end it.\n"
        "\n"
        "Bridge options:\n"
        "  --jack, --pipewire  the server to use (default: JACK where a JACK server runs, else PipeWire)\n"
        "  --name NAME       the JACK client's or the PipeWire source's name (default voicebus-BUS)\n"
        "  --connect PORT    link the JACK port to PORT (repeatable; a port not there yet is tried\n"
        "                    every second)\n"
        "  --latency MS      the buffer to hold, 1 to 2000 ms (default: what the sender's blocks and\n"
        "                    the graph's period need)\n"
        "  --once            exit with status 1 when the server goes away, instead of waiting for it\n"
        "  --quiet           no status line, only events\n"
        "  --json            every status and event line one JSON object, never redrawn\n"
        "  --status-every S  where the output is not a terminal, print the status line when a count\n"
        "                    changes and every S seconds (default 60); on a terminal it is redrawn\n";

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

    const char* formatText (const voicebus_bus_info& info)
    {
        switch (info.format)
        {
            case VOICEBUS_FORMAT_OK:            return "ok";
            case VOICEBUS_FORMAT_UNINITIALISED: return "not initialised";
            default:                            return "foreign";
        }
    }

    /** The sender's drift as the reader's clock tells it, "+200.1 ppm ±0.8"; empty while it is
        not known. */
    std::string driftFigure (const voicebus_stats& s)
    {
        if (! std::isfinite (s.drift_ppm))
            return {};

        char text[48];
        if (std::isfinite (s.drift_uncertainty_ppm))
            std::snprintf (text, sizeof (text), "%+.1f ppm \u00b1%.1f", s.drift_ppm, s.drift_uncertainty_ppm);
        else
            std::snprintf (text, sizeof (text), "%+.1f ppm", s.drift_ppm);
        return text;
    }

    /** The drift, or why the clock cannot tell it yet: "unknown (too short a stretch of arrivals
        to tell the rate yet)". "-" where nothing measured it. */
    std::string driftText (const voicebus_stats& s)
    {
        if (auto figure = driftFigure (s); ! figure.empty())
            return figure;

        if (s.clock_state == VOICEBUS_CLOCK_KNOWN)
            return "-";

        return std::string ("unknown (") + voicebus_clock_state_text (s.clock_state) + ")";
    }

    /** One bus as status sees it: two looks through voicebus_probe (which never creates, writes
        or maps anything writable), and a passive reader that measures the sender's clock while
        --watch keeps it. */
    struct BusMonitor
    {
        voicebus_bus_info before {}, now {};
        voicebus_reader* reader = nullptr;
        int error = VOICEBUS_OK;
        const char* obstacle = nullptr;   // why a sender cannot use the bus, if a look can tell

        BusMonitor() = default;
        ~BusMonitor() { voicebus_close (reader); }
        BusMonitor (const BusMonitor&) = delete;
        BusMonitor& operator= (const BusMonitor&) = delete;
    };

    using Monitors = std::vector<std::unique_ptr<BusMonitor>>;

    void lookAtBuses (Monitors& monitors, bool first)
    {
        monitors.resize (kNumVoiceBuses);

        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
        {
            auto& m = monitors[(size_t) bus];
            if (m == nullptr)
                m = std::make_unique<BusMonitor>();

            auto& info = first ? m->before : m->now;
            info = {};
            m->error = voicebus_probe (voiceBusLetter (bus), &info, sizeof (info));
            m->obstacle = busObstacle (bus, m->error, info);

            // A passive reader for the clock, on a bus of our format that has none yet (or
            // whose reader lost its segment).
            if (first && info.exists && info.format == VOICEBUS_FORMAT_OK && m->reader == nullptr)
                voicebus_open_named (busName (bus).c_str(), VOICEBUS_OPEN_EXISTING | VOICEBUS_OPEN_PASSIVE, &m->reader);
        }
    }

    /** Two looks at every bus 100 ms apart: liveliness is whether the sender's or the
        receiver's words moved between them. */
    void lookTwice (Monitors& monitors)
    {
        lookAtBuses (monitors, true);
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        lookAtBuses (monitors, false);
    }

    /** What the bus's passive reader knows of its sender ("-" figures where none measures it). */
    voicebus_stats statsOf (const BusMonitor& m)
    {
        voicebus_stats stats {};
        stats.drift_ppm = stats.drift_uncertainty_ppm = NAN;
        stats.clock_state = VOICEBUS_CLOCK_NO_SENDER;

        if (m.reader != nullptr)
            voicebus_get_stats (m.reader, &stats, sizeof (stats));
        return stats;
    }

    bool senderAlive (const BusMonitor& m, const voicebus_stats& stats)
    {
        return stats.sender_active != 0 || m.now.write_index != m.before.write_index || m.now.block_counter != m.before.block_counter;
    }

    void printStatusTable (const Monitors& monitors)
    {
        std::printf ("%-4s %-8s %-18s %-18s %8s %11s %10s %20s %-7s %-8s %s\n",
                     "BUS", "SEGMENT", "FORMAT", "SENDER ID", "RATE", "WRITEINDEX", "BLOCKS", "HEARTBEAT", "SENDER",
                     "RECEIVER", "DRIFT");

        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
        {
            const auto& m = *monitors[(size_t) bus];
            const auto& h = m.now;

            // A bus a sender cannot use says why in the FORMAT column: "another user's", "not a
            // regular file", "too short", "full", or the format's own "foreign".
            if (m.error != VOICEBUS_OK)
            {
                std::printf ("%-4c %-8s %s\n", voiceBusLetter (bus), "?", m.obstacle);
                continue;
            }

            if (! h.exists)
            {
                if (m.obstacle != nullptr)
                    std::printf ("%-4c %-8s %s\n", voiceBusLetter (bus), "absent", m.obstacle);
                else
                    std::printf ("%-4c %-8s\n", voiceBusLetter (bus), "absent");
                continue;
            }

            const auto stats = statsOf (m);
            std::printf ("%-4c %-8s %-18s 0x%016llX %8.0f %11u %10llu %20llu %-7s %-8s %s\n",
                         voiceBusLetter (bus), "yes", m.obstacle != nullptr ? m.obstacle : formatText (h),
                         (unsigned long long) h.sender_id, h.sample_rate, h.write_index,
                         (unsigned long long) h.block_counter, (unsigned long long) h.heartbeat,
                         senderAlive (m, stats) ? "alive" : "-",
                         h.heartbeat != m.before.heartbeat ? "alive" : "-",
                         driftText (stats).c_str());
        }

        // Where `voicebus bridge` carries each bus, as the running bridges tell.
        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
            for (const auto& what : bridgesOf (bus))
                std::printf ("bus %c: %s\n", voiceBusLetter (bus), what.c_str());
    }

    /** A clock state's name in `status --json`. */
    const char* clockStateName (int state)
    {
        switch (state)
        {
            case VOICEBUS_CLOCK_KNOWN:        return "known";
            case VOICEBUS_CLOCK_NO_SENDER:    return "no_sender";
            case VOICEBUS_CLOCK_UNKNOWN_RATE: return "unknown_rate";
            case VOICEBUS_CLOCK_TOO_SHORT:    return "too_short";
            case VOICEBUS_CLOCK_UNEVEN:       return "uneven";
            case VOICEBUS_CLOCK_OUT_OF_RANGE: return "out_of_range";
            default:                          return "unknown";
        }
    }

    /** A finite figure, or null. */
    nlohmann::ordered_json figureOrNull (double x) { return std::isfinite (x) ? nlohmann::ordered_json (x) : nlohmann::ordered_json(); }

    /** The table as one JSON object, {"buses": [...]}, one member per bus in order A to H; the
        README lists the fields. */
    nlohmann::ordered_json statusObject (const Monitors& monitors)
    {
        auto buses = nlohmann::ordered_json::array();

        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
        {
            const auto& m = *monitors[(size_t) bus];
            const auto& h = m.now;
            nlohmann::ordered_json b { { "bus", std::string (1, voiceBusLetter (bus)) } };
            const bool readable = m.error == VOICEBUS_OK && h.exists;
            const bool ours = readable && h.format == VOICEBUS_FORMAT_OK;

            b["segment"] = m.error != VOICEBUS_OK ? "unreadable" : h.exists ? "present" : "absent";
            b["problem"] = m.obstacle != nullptr ? nlohmann::ordered_json (m.obstacle) : nlohmann::ordered_json();
            b["format"] = readable ? nlohmann::ordered_json (formatText (h)) : nlohmann::ordered_json();
            b["sender"] = nullptr;
            b["receiver"] = nullptr;
            b["drift"] = nullptr;

            if (ours)
            {
                const auto stats = statsOf (m);

                if (h.sender_id != 0)
                {
                    char id[24];
                    std::snprintf (id, sizeof (id), "0x%016llX", (unsigned long long) h.sender_id);
                    b["sender"] = { { "id", id }, { "rate", h.sample_rate > 0.0 ? nlohmann::ordered_json (h.sample_rate) : nlohmann::ordered_json() },
                                    { "alive", senderAlive (m, stats) }, { "write_index", h.write_index }, { "blocks", h.block_counter } };
                }

                b["receiver"] = { { "alive", h.heartbeat != m.before.heartbeat }, { "heartbeat", h.heartbeat } };

                if (m.reader != nullptr)
                {
                    const bool known = stats.clock_state == VOICEBUS_CLOCK_KNOWN && std::isfinite (stats.drift_ppm);
                    b["drift"] = { { "state", clockStateName (stats.clock_state) },
                                   { "why", known ? nlohmann::ordered_json() : nlohmann::ordered_json (voicebus_clock_state_text (stats.clock_state)) },
                                   { "ppm", known ? figureOrNull (stats.drift_ppm) : nlohmann::ordered_json() },
                                   { "uncertainty_ppm", known ? figureOrNull (stats.drift_uncertainty_ppm) : nlohmann::ordered_json() } };
                }
            }

            b["bridges"] = bridgesOf (bus);
            buses.push_back (std::move (b));
        }

        return { { "buses", std::move (buses) } };
    }

    //==============================================================================
    // status

    struct StatusOptions
    {
        bool watch = false;
        bool json = false;
    };

    std::optional<std::string> parseStatus (const std::vector<std::string>& args, StatusOptions& o)
    {
        for (const auto& a : args)
        {
            if (a == "--watch")
                o.watch = true;
            else if (a == "--json")
                o.json = true;
            else
                return "unknown option " + a;
        }

        return std::nullopt;
    }

    int runStatus (const StatusOptions& o)
    {
        const bool watch = o.watch;
        Monitors monitors;   // kept across refreshes, so the drift can be measured while watching

        const auto show = [&] {
            lookTwice (monitors);
            if (o.json)
                std::printf ("%s\n", jsonLine (statusObject (monitors)).c_str());
            else
                printStatusTable (monitors);
        };

        if (! watch)
        {
            show();
            return 0;
        }

        while (! stopRequested.load())
        {
            if (! o.json)
                std::printf ("\033[H\033[2J");
            show();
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
        voicebus_reader* opened = nullptr;

        if (const int error = voicebus_open (voiceBusLetter (bus), &opened); error != VOICEBUS_OK)
        {
            std::fprintf (stderr, "voicebus: can't listen on %s: %s\n", busName (bus).c_str(), voicebus_strerror (error));
            return 1;
        }

        // The reader keeps the bus's heartbeat moving from now until it is closed.
        const std::unique_ptr<voicebus_reader, void (*) (voicebus_reader*)> reader (opened, voicebus_close);
        WavWriter wav;

        if (! o.wavPath.empty() && ! wav.open (o.wavPath))
        {
            std::fprintf (stderr, "voicebus: can't write %s\n", o.wavPath.c_str());
            return 1;
        }

        const auto started = Clock::now();
        const auto deadline = o.seconds > 0.0 ? started + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (o.seconds))
                                              : Clock::time_point::max();
        auto nextMeter = started;
        const bool showMeter = ::isatty (STDERR_FILENO) != 0;   // a live line only makes sense on a terminal
        float meterPeak = 0.0f, totalPeak = 0.0f;
        double rate = 0.0;
        std::vector<float> samples (kVoiceBusRingSize);
        voicebus_stats stats {};

        std::fprintf (stderr, "listening on bus %c (Ctrl-C to stop)\n", voiceBusLetter (bus));

        while (! stopRequested.load() && Clock::now() < deadline)
        {
            // Sleeps until a block lands (or 50 ms pass, so the meter and Ctrl-C stay lively).
            voicebus_wait (reader.get(), 1, 50);
            const long n = voicebus_read (reader.get(), samples.data(), (long) samples.size());

            for (long i = 0; i < n; ++i)
                meterPeak = std::max (meterPeak, std::abs (samples[(size_t) i]));

            if (n > 0)
                wav.write (samples.data(), (std::uint32_t) n);

            voicebus_get_stats (reader.get(), &stats, sizeof (stats));

            if (stats.sample_rate > 0.0)
                rate = stats.sample_rate;

            if (showMeter && Clock::now() >= nextMeter)
            {
                totalPeak = std::max (totalPeak, meterPeak);
                // The meter's columns stay put: the reason an unknown drift has goes to the summary.
                const auto figure = driftFigure (stats);
                std::fprintf (stderr, "\r  peak %7.1f dB | %6.0f Hz | drift %17s | received %10llu | lost %8llu   ",
                              toDb (meterPeak), rate, figure.empty() ? "unknown" : figure.c_str(),
                              (unsigned long long) stats.received, (unsigned long long) stats.lost);
                meterPeak = 0.0f;
                nextMeter += std::chrono::milliseconds (100);
            }
        }

        totalPeak = std::max (totalPeak, meterPeak);
        voicebus_get_stats (reader.get(), &stats, sizeof (stats));
        const bool wavOk = wav.isOpen() ? wav.finish (rate) : true;
        const double elapsed = std::chrono::duration<double> (Clock::now() - started).count();

        if (showMeter)
            std::fprintf (stderr, "\n");

        // What noticing the blocks cost the reader: its looks per block, its wake-ups of this thread.
        char looksPerBlock[32] = "-";
        if (stats.blocks > 0)
            std::snprintf (looksPerBlock, sizeof (looksPerBlock), "%.1f", (double) stats.looks / (double) stats.blocks);

        std::printf ("bus %c: %.2f s listened, sample rate %.0f Hz, %llu samples received (%.2f s of audio), %llu lost, "
                     "peak %.1f dB, drift %s, looks per block %s, wake-ups %.0f/s\n",
                     voiceBusLetter (bus), elapsed, rate, (unsigned long long) stats.received,
                     rate > 0.0 ? (double) stats.received / rate : 0.0,
                     (unsigned long long) stats.lost, toDb (totalPeak),
                     driftText (stats).c_str(),   // the clock as it stands: a figure it has since doubted is none
                     looksPerBlock, elapsed > 0.0 ? (double) stats.wakeups / elapsed : 0.0);

        if (! o.wavPath.empty())
            std::printf ("%s %s\n", wavOk ? "recorded to" : "failed to finish", o.wavPath.c_str());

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
        SegmentFailure why = SegmentFailure::none;

        if (! removeNamedSegment (busName (o.bus).c_str(), &why))
        {
            const int error = errno;

            if (why == SegmentFailure::missing)
                std::fprintf (stderr, "voicebus: no segment %s to remove\n", busName (o.bus).c_str());
            else if (why == SegmentFailure::permission)
                std::fprintf (stderr, "voicebus: can't remove %s: it belongs to another user\n", busName (o.bus).c_str());
            else
                std::fprintf (stderr, "voicebus: can't remove %s: %s\n", busName (o.bus).c_str(), std::strerror (error));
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

        if (command == "--version")
        {
            std::printf ("voicebus (Vellumtone Audio Send) %s\n", VT_VERSION);
            return 0;
        }

        if (command == "status")
            return dispatch<StatusOptions> (args, parseStatus, runStatus);
        if (command == "listen")
            return dispatch<ListenOptions> (args, parseListen, runListen);
        if (command == "remove")
            return dispatch<RemoveOptions> (args, parseRemove, runRemove);
        if (command == "bridge")
            return dispatch<BridgeOptions> (args, parseBridge, [] (const BridgeOptions& o) { return runBridge (o, stopRequested); });

        return usageError ("unknown command " + command);
    }
