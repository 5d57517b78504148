// `voicebus bridge BUS`: the bus's receiver on one side, a JACK output port on the other. A
// feeding loop (this thread, at real-time priority where JACK's is to be had) reads the bus as
// blocks land and hands them to the engine with the times the reader saw them land; JACK's
// process callback asks the engine for each period. The callback does nothing else: no lock,
// no allocation, no system call (the cycle times it reads are JACK's own, in shared memory).
//
// The bus is opened once; the JACK side is a session that ends when the server goes away and
// starts again, under the same name and with the same connections, when it is back.

#include "BridgeCommand.h"

#include "bridge/BridgeEngine.h"
#include "voicebus.h"
#include "voicebus/VoiceBusFormat.h"

#include <jack/jack.h>
#include <jack/thread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vellumtone
{
namespace
{
    using Clock = std::chrono::steady_clock;

    // libjack's own messages are wanted while connected (they explain what went wrong), not
    // while a missing server is looked for once a second.
    std::atomic<bool> jackMessagesWanted { false };

    void forwardJackMessage (const char* message)
    {
        if (jackMessagesWanted.load())
            std::fprintf (stderr, "voicebus: JACK: %s\n", message);
    }

    std::string describe (jack_status_t status)
    {
        if ((status & JackServerFailed) != 0)
            return "no JACK server is running (start jackd, or run this under pw-jack on PipeWire)";
        if ((status & JackVersionError) != 0)
            return "the JACK server speaks another protocol version than this libjack";
        if ((status & JackShmFailure) != 0)
            return "JACK's shared memory could not be attached";
        if ((status & JackNameNotUnique) != 0)
            return "a JACK client of that name is running already (choose another with --name)";
        if ((status & JackInitFailure) != 0)
            return "the JACK server could not start the client";
        if ((status & JackInvalidOption) != 0)
            return "the JACK server refused the client's options";
        if ((status & JackServerError) != 0)
            return "the JACK server reported an error";
        return "JACK would not open the client";
    }

    /** Sleeps about `seconds`, waking early when a stop is asked for. */
    void pause (double seconds, const std::atomic<bool>& stopRequested)
    {
        const auto until = Clock::now() + std::chrono::duration<double> (seconds);

        while (! stopRequested.load() && Clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    /** One connection to a JACK server: the client, its port, and the engine the process
        callback drives. Torn down client first, so that no callback runs into a dead engine. */
    class Session
    {
    public:
        Session (jack_client_t* c, const BridgeOptions& o)
            : client (c),
              engine ((double) jack_get_sample_rate (c), 16384, std::max (0.5, o.latencyMs * 1e-3 + 0.1))
        {
            rate.store ((double) jack_get_sample_rate (c));
            period.store (jack_get_buffer_size (c));
        }

        ~Session()
        {
            if (client != nullptr)
            {
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        Session (const Session&) = delete;
        Session& operator= (const Session&) = delete;

        /** Registers the port and the callbacks and activates; a message on failure. */
        std::optional<std::string> start()
        {
            port = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);

            if (port == nullptr)
                return "JACK refused the output port";

            jack_set_process_callback (client, onProcess, this);
            jack_set_buffer_size_callback (client, onBufferSize, this);
            jack_set_sample_rate_callback (client, onSampleRate, this);
            jack_set_xrun_callback (client, onXrun, this);
            jack_set_freewheel_callback (client, onFreewheel, this);
            jack_set_latency_callback (client, onLatency, this);
            jack_on_shutdown (client, onShutdown, this);

            if (jack_activate (client) != 0)
                return "JACK would not activate the client";

            return std::nullopt;
        }

        jack_client_t* const client;
        jack_port_t* port = nullptr;
        BridgeEngine engine;
        std::atomic<std::uint32_t> period { 0 };
        std::atomic<double> rate { 0.0 }, latencyMs { 0.0 };
        std::atomic<bool> rateChanged { false }, shutDown { false };
        std::atomic<std::uint64_t> xruns { 0 };

    private:
        static int onProcess (jack_nframes_t n, void* arg)
        {
            auto& s = *static_cast<Session*> (arg);
            auto* out = static_cast<float*> (jack_port_get_buffer (s.port, n));
            // When this period woke us, on the clock the reader stamps arrivals with
            // (CLOCK_MONOTONIC; jack_get_time reads it without a system call).
            const jack_time_t wokeAt = jack_get_time();

            // JACK's frame count is 32 bits and wraps after a day at 48 kHz: carried on in 64,
            // by signed steps (after a stall JACK may number a period early and repeat the count
            // at the next one).
            const jack_nframes_t frames = jack_last_frame_time (s.client);
            s.frames += s.framesSeen ? (std::uint64_t) (std::int64_t) (std::int32_t) (frames - s.lastFrames) : frames;
            s.lastFrames = frames;
            s.framesSeen = true;

            s.engine.process (out, n, (std::uint64_t) wokeAt, s.frames);
            return 0;
        }

        static int onBufferSize (jack_nframes_t n, void* arg)
        {
            static_cast<Session*> (arg)->period.store (n);   // the feeding loop moves the target
            return 0;
        }

        static int onSampleRate (jack_nframes_t r, void* arg)
        {
            auto& s = *static_cast<Session*> (arg);
            s.rate.store ((double) r);
            s.rateChanged.store (true);
            return 0;
        }

        static int onXrun (void* arg)
        {
            auto& s = *static_cast<Session*> (arg);
            s.xruns.fetch_add (1);
            s.engine.outputXrun();
            return 0;
        }

        static void onFreewheel (int starting, void* arg) { static_cast<Session*> (arg)->engine.setFreewheeling (starting != 0); }

        static void onLatency (jack_latency_callback_mode_t mode, void* arg)
        {
            // What reaches the port left the sender this long ago: the fill plus the resampler's
            // delay, on top of whatever feeds it (nothing: it is a source).
            auto& s = *static_cast<Session*> (arg);

            if (mode == JackCaptureLatency && s.port != nullptr)
            {
                const auto frames = (jack_nframes_t) std::lround (s.latencyMs.load() * 1e-3 * s.rate.load());
                jack_latency_range_t range { frames, frames };
                jack_port_set_latency_range (s.port, JackCaptureLatency, &range);
            }
        }

        static void onShutdown (void* arg) { static_cast<Session*> (arg)->shutDown.store (true); }

        std::uint64_t frames = 0;   // the process callback's own
        jack_nframes_t lastFrames = 0;
        bool framesSeen = false;
    };

    struct ReaderCloser { void operator() (voicebus_reader* r) const { voicebus_close (r); } };
    using Reader = std::unique_ptr<voicebus_reader, ReaderCloser>;

    /** The live line: on a terminal, redrawn four times a second; otherwise (a journal) one
        line whenever what it counts changes, and every `every` seconds besides. */
    class StatusLine
    {
    public:
        StatusLine (bool beQuiet, double every) : quiet (beQuiet), live (::isatty (STDERR_FILENO) != 0), interval (every) {}

        ~StatusLine()
        {
            if (shownLive)
                std::fprintf (stderr, "\n");
        }

        void show (const BridgeEngine::Status& s, std::uint64_t lost, std::uint64_t xruns)
        {
            if (quiet)
                return;

            const auto now = Clock::now();
            const std::array<std::uint64_t, 8> counts { s.underruns, s.skips, s.inserts, lost, xruns, (std::uint64_t) s.senderRate,
                                                        (std::uint64_t) s.running, (std::uint64_t) s.locked };
            const bool changed = counts != lastCounts;

            if (live ? now < next : ! changed && now < next)
                return;

            lastCounts = counts;
            next = now + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (live ? 0.25 : interval));
            std::fprintf (stderr, "%ssender %6.0f Hz | JACK %6.0f Hz | ratio %.6f | fill %6.2f ms | drift %+8.2f ppm | "
                                  "underruns %llu | skips %llu | inserts %llu | lost %llu | xruns %llu%s",
                          live ? "\r" : "", s.senderRate, s.outputRate, s.ratio, s.fillMs, s.driftPpm,
                          (unsigned long long) s.underruns, (unsigned long long) s.skips, (unsigned long long) s.inserts,
                          (unsigned long long) lost, (unsigned long long) xruns, live ? "   " : "\n");
            std::fflush (stderr);
            shownLive = live;
        }

        /** A line of its own (an event), not drawn over. */
        void say (const std::string& text)
        {
            if (shownLive)
                std::fprintf (stderr, "\n");
            shownLive = false;
            std::fprintf (stderr, "voicebus: %s\n", text.c_str());
            std::fflush (stderr);
        }

    private:
        const bool quiet, live;
        const double interval;
        bool shownLive = false;
        Clock::time_point next {};
        std::array<std::uint64_t, 8> lastCounts {};
    };

    /** The feeding loop's state that outlives a session: the bus and what it last said. */
    struct Feed
    {
        Reader reader;
        double senderRate = 0.0;
        std::uint64_t lostBefore = 0;
        int lastError = 0;
        double backOff = 0.0;
        // The sender's block size, as the median of the last reads: a read that took two
        // blocks at once (this thread was late) must not move the target.
        std::array<std::uint32_t, 9> recentReads {};
        std::size_t readsSeen = 0;
        std::vector<float> samples = std::vector<float> (kVoiceBusRingSize);
    };

    enum class SessionEnd { stopped, serverGone };

    constexpr double jitterRoomRealtime = 0.005, jitterRoomOther = 0.015;   // seconds

    /** Feeds one session until a stop is asked for or the server goes away. */
    SessionEnd feed (Session& session, Feed& f, const BridgeOptions& o, StatusLine& line, const std::atomic<bool>& stopRequested, bool realtime)
    {
        BridgeEngine& engine = session.engine;
        bool rateUsable = f.senderRate > 0.0 && engine.setSenderRate (f.senderRate);
        double largestPeriod = 0.0;

        // --connect's ports: a port that is not there yet (its program starts later, or after
        // the server came back) is tried again every second, and named once.
        std::vector<std::string> unconnected = o.connections, named;
        auto nextConnect = Clock::now();

        while (! stopRequested.load() && ! session.shutDown.load())
        {
            if (! unconnected.empty() && Clock::now() >= nextConnect)
            {
                const std::string ours = jack_port_name (session.port);

                for (auto it = unconnected.begin(); it != unconnected.end();)
                {
                    const int result = jack_connect (session.client, ours.c_str(), it->c_str());

                    if (result == 0 || result == EEXIST)
                    {
                        it = unconnected.erase (it);
                        continue;
                    }

                    if (std::find (named.begin(), named.end(), *it) == named.end())
                    {
                        line.say ("can't connect " + ours + " to " + *it + " yet; trying again every second");
                        named.push_back (*it);
                    }
                    ++it;
                }

                nextConnect = Clock::now() + std::chrono::seconds (1);
            }

            long n = voicebus_wait (f.reader.get(), 1, 50);
            std::int64_t arrivalNs = 0;

            if (n >= 0 || n == VOICEBUS_ERR_TIMEOUT)
                n = voicebus_read_timed (f.reader.get(), f.samples.data(), (long) f.samples.size(), nullptr, &arrivalNs);

            if (n < 0 && n != VOICEBUS_ERR_INTERRUPTED)
            {
                // A segment of another format, or one we may not read: one line, then a look
                // once a second, then less often, up to every ten seconds.
                if (n != f.lastError)
                    line.say (std::string ("can't read bus ") + (char) ('A' + o.bus) + ": " + voicebus_strerror ((int) n)
                              + "; trying again");
                f.lastError = (int) n;
                f.backOff = std::clamp (f.backOff * 2.0, 1.0, 10.0);
                pause (f.backOff, stopRequested);
                continue;
            }

            if (f.lastError != 0)
                line.say (std::string ("bus ") + (char) ('A' + o.bus) + " is readable again");
            f.lastError = 0;
            f.backOff = 0.0;

            voicebus_stats stats {};
            voicebus_get_stats (f.reader.get(), &stats, sizeof (stats));

            if (stats.sample_rate != f.senderRate)
            {
                // A new set-up; the engine starts afresh with it. A rate nobody could mean (a
                // foreign or broken header) is not taken up, and what comes meanwhile is not fed.
                f.senderRate = stats.sample_rate;
                f.readsSeen = 0;
                rateUsable = engine.setSenderRate (f.senderRate);
            }

            if (session.rateChanged.exchange (false))
                engine.setOutputRate (session.rate.load());

            if (stats.lost != f.lostBefore)
            {
                f.lostBefore = stats.lost;
                engine.senderSamplesLost();
            }

            if (n > 0 && rateUsable)
            {
                engine.push (f.samples.data(), (std::uint32_t) n, (std::uint64_t) (arrivalNs / 1000));
                f.recentReads[f.readsSeen++ % f.recentReads.size()] = (std::uint32_t) n;
            }

            // The target fill: --latency, or what the stream needs: a whole sender block may
            // arrive at once and a whole period is taken at once, plus room for this thread's
            // scheduling jitter (at real-time priority it wakes within a millisecond or so;
            // without, it waits behind whatever else runs, for ten milliseconds and more on a
            // busy machine). It follows the largest period seen, so that a graph whose period
            // shrinks and grows back (PipeWire's quantum, as applications come and go) never
            // has to make room again.
            if (rateUsable && f.readsSeen > 0)
            {
                auto reads = f.recentReads;
                const auto known = (long) std::min (f.readsSeen, reads.size());
                std::nth_element (reads.begin(), reads.begin() + known / 2, reads.begin() + known);
                const double block = (double) reads[(std::size_t) known / 2] / f.senderRate;
                largestPeriod = std::max (largestPeriod, (double) session.period.load() / session.rate.load());
                const double needed = block + largestPeriod + (realtime ? jitterRoomRealtime : jitterRoomOther);
                const double target = std::max (o.latencyMs * 1e-3, needed);
                engine.setTargetFill (target);

                const double latency = engine.status().latencyMs;

                if (std::abs (latency - session.latencyMs.load()) > 0.5)
                {
                    session.latencyMs.store (latency);
                    jack_recompute_total_latencies (session.client);
                }
            }

            engine.collectGarbage();
            line.show (engine.status(), stats.lost, session.xruns.load());
        }

        return stopRequested.load() ? SessionEnd::stopped : SessionEnd::serverGone;
    }

    /** The feeding thread at a real-time priority just below JACK's process thread, where the
        server runs real-time and the system allows it; as it is otherwise. True if it got it. */
    bool raisePriority (jack_client_t* client)
    {
        if (jack_is_realtime (client) == 0)
            return false;

        const int priority = std::max (1, jack_client_real_time_priority (client) - 1);
        return jack_acquire_real_time_scheduling (pthread_self(), priority) == 0;
    }
} // namespace

std::optional<std::string> parseBridge (const std::vector<std::string>& args, BridgeOptions& o)
{
    if (args.empty() || args[0].size() != 1 || std::toupper ((unsigned char) args[0][0]) < 'A'
        || std::toupper ((unsigned char) args[0][0]) > 'H')
        return "bridge needs a bus letter A to H";

    o.bus = std::toupper ((unsigned char) args[0][0]) - 'A';
    o.clientName = std::string ("voicebus-") + (char) ('A' + o.bus);

    for (size_t i = 1; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const bool hasValue = i + 1 < args.size();

        if (a == "--name" && hasValue)
            o.clientName = args[++i];
        else if (a == "--connect" && hasValue)
            o.connections.push_back (args[++i]);
        else if (a == "--latency" && hasValue)
        {
            char* end = nullptr;
            o.latencyMs = std::strtod (args[++i].c_str(), &end);
            if (end == args[i].c_str() || *end != '\0' || ! (o.latencyMs >= 1.0 && o.latencyMs <= 2000.0))
                return "bad --latency value " + args[i] + " (milliseconds, 1 to 2000)";
        }
        else if (a == "--once")
            o.once = true;
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--status-every" && hasValue)
        {
            char* end = nullptr;
            o.statusEvery = std::strtod (args[++i].c_str(), &end);
            if (end == args[i].c_str() || *end != '\0' || ! (o.statusEvery >= 0.1 && o.statusEvery <= 3600.0))
                return "bad --status-every value " + args[i] + " (seconds, 0.1 to 3600)";
        }
        else
            return "unknown or incomplete option " + a;
    }

    if (o.clientName.empty())
        return "--name needs a name";

    return std::nullopt;
}

int runBridge (const BridgeOptions& o, const std::atomic<bool>& stopRequested)
{
    jack_set_error_function (forwardJackMessage);
    jack_set_info_function ([] (const char*) {});

    StatusLine line (o.quiet, o.statusEvery);
    Feed f;
    voicebus_reader* opened = nullptr;

    if (const int error = voicebus_open ((char) ('A' + o.bus), &opened); error != VOICEBUS_OK)
    {
        std::fprintf (stderr, "voicebus: can't read bus %c: %s\n", 'A' + o.bus, voicebus_strerror (error));
        return 1;
    }

    f.reader.reset (opened);
    bool everConnected = false;
    std::string lastFailure;

    while (! stopRequested.load())
    {
        jackMessagesWanted.store (false);
        jack_status_t status {};
        jack_client_t* const client = jack_client_open (o.clientName.c_str(), JackNoStartServer, &status);

        if (client == nullptr)
        {
            // At the start, a missing server is the user's to fix: one line, status 1. Once
            // bridging, a server that went away is waited for (an update restarts it).
            const std::string reason = describe (status);

            if (! everConnected || o.once)
            {
                std::fprintf (stderr, "voicebus: %s\n", reason.c_str());
                return 1;
            }

            if (reason != lastFailure)
                line.say (reason + "; waiting for it");
            lastFailure = reason;
            pause (1.0, stopRequested);
            continue;
        }

        jackMessagesWanted.store (true);
        everConnected = true;
        lastFailure.clear();
        Session session (client, o);

        if (const auto failure = session.start())
        {
            std::fprintf (stderr, "voicebus: %s\n", failure->c_str());
            return 1;
        }

        const bool realtime = raisePriority (client);

        line.say (std::string ("bridging bus ") + (char) ('A' + o.bus) + " to " + jack_port_name (session.port) + " (Ctrl-C to stop)");

        if (feed (session, f, o, line, stopRequested, realtime) == SessionEnd::stopped)
            return 0;

        if (o.once)
        {
            line.say ("the JACK server went away");
            return 1;
        }

        line.say ("the JACK server went away; waiting for it to come back");
        lastFailure = describe (JackServerFailed);
    }

    return 0;
}

} // namespace vellumtone
