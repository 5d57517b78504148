// `voicebus bridge BUS`: the bus's receiver on one side, a JACK output port on the other. A
// feeding loop (this thread) reads the bus as blocks land and hands them to the engine; JACK's
// process callback asks the engine for each period. The callback does nothing else: no lock,
// no allocation, no system call (the cycle times it reads are JACK's own, in shared memory).

#include "BridgeCommand.h"

#include "bridge/BridgeEngine.h"
#include "voicebus.h"
#include "voicebus/VoiceBusFormat.h"

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

namespace vellumtone
{
namespace
{
    struct Client
    {
        jack_client_t* client = nullptr;
        jack_port_t* port = nullptr;
        BridgeEngine* engine = nullptr;
        std::atomic<std::uint32_t> period { 0 };
        std::atomic<double> rate { 0.0 };
        std::atomic<bool> rateChanged { false }, shutDown { false };
        std::atomic<std::uint64_t> xruns { 0 };
        std::uint64_t frames = 0;   // the process callback's own
        jack_nframes_t lastFrames = 0;
        bool framesSeen = false;
    };

    int onProcess (jack_nframes_t n, void* arg)
    {
        auto& c = *static_cast<Client*> (arg);
        auto* out = static_cast<float*> (jack_port_get_buffer (c.port, n));
        // When this period woke us, on the clock the feeding thread stamps its pushes with
        // (jack_get_time reads CLOCK_MONOTONIC, no system call); the engine measures JACK's
        // device from these, not from the server's own smoothed times (see OutputClock).
        const jack_time_t wokeAt = jack_get_time();

        // JACK's frame count is 32 bits and wraps after a day at 48 kHz: carried on in 64.
        const jack_nframes_t frames = jack_last_frame_time (c.client);
        c.frames += c.framesSeen ? (std::uint32_t) (frames - c.lastFrames) : frames;
        c.lastFrames = frames;
        c.framesSeen = true;

        c.engine->process (out, n, (std::uint64_t) wokeAt, c.frames);
        return 0;
    }

    int onBufferSize (jack_nframes_t n, void* arg)
    {
        auto& c = *static_cast<Client*> (arg);
        c.period.store (n);
        c.engine->requestRelock();   // the fill it needs changed with the period
        return 0;
    }

    int onSampleRate (jack_nframes_t rate, void* arg)
    {
        auto& c = *static_cast<Client*> (arg);
        c.rate.store ((double) rate);
        c.rateChanged.store (true);
        return 0;
    }

    int onXrun (void* arg)
    {
        // Counted for the live line. What an xrun did to the stream (missed periods, a device
        // re-anchored later) the engine reads from the frames and wake-ups themselves; the
        // report only tells its clock not to measure across it.
        auto& c = *static_cast<Client*> (arg);
        c.xruns.fetch_add (1);
        c.engine->outputXrun();
        return 0;
    }

    void onShutdown (void* arg) { static_cast<Client*> (arg)->shutDown.store (true); }

    struct ClientCloser { void operator() (jack_client_t* c) const { jack_client_close (c); } };
    struct ReaderCloser { void operator() (voicebus_reader* r) const { voicebus_close (r); } };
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
        else
            return "unknown or incomplete option " + a;
    }

    if (o.clientName.empty())
        return "--name needs a name";

    return std::nullopt;
}

int runBridge (const BridgeOptions& o, const std::atomic<bool>& stopRequested)
{
    // libjack reports a missing server in several lines of its own; ours is the one line.
    jack_set_error_function ([] (const char*) {});
    jack_set_info_function ([] (const char*) {});

    jack_status_t status {};
    const std::unique_ptr<jack_client_t, ClientCloser> jack (jack_client_open (o.clientName.c_str(), JackNoStartServer, &status));

    if (jack == nullptr)
    {
        std::fprintf (stderr, "voicebus: no JACK server is running (start jackd, or run this under pw-jack on PipeWire)\n");
        return 1;
    }

    voicebus_reader* opened = nullptr;

    if (const int error = voicebus_open ((char) ('A' + o.bus), &opened); error != VOICEBUS_OK)
    {
        std::fprintf (stderr, "voicebus: can't read bus %c: %s\n", 'A' + o.bus, voicebus_strerror (error));
        return 1;
    }

    const std::unique_ptr<voicebus_reader, ReaderCloser> reader (opened);
    Client c;
    c.client = jack.get();
    c.rate.store ((double) jack_get_sample_rate (jack.get()));
    c.period.store (jack_get_buffer_size (jack.get()));
    BridgeEngine engine (c.rate.load(), 16384);
    c.engine = &engine;
    c.port = jack_port_register (jack.get(), "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);

    if (c.port == nullptr)
    {
        std::fprintf (stderr, "voicebus: JACK refused the output port\n");
        return 1;
    }

    jack_set_process_callback (jack.get(), onProcess, &c);
    jack_set_buffer_size_callback (jack.get(), onBufferSize, &c);
    jack_set_sample_rate_callback (jack.get(), onSampleRate, &c);
    jack_set_xrun_callback (jack.get(), onXrun, &c);
    jack_on_shutdown (jack.get(), onShutdown, &c);

    if (jack_activate (jack.get()) != 0)
    {
        std::fprintf (stderr, "voicebus: JACK would not activate the client\n");
        return 1;
    }

    for (const auto& destination : o.connections)
        if (jack_connect (jack.get(), jack_port_name (c.port), destination.c_str()) != 0)
            std::fprintf (stderr, "voicebus: could not connect %s to %s\n", jack_port_name (c.port), destination.c_str());

    std::fprintf (stderr, "bridging bus %c to %s (Ctrl-C to stop)\n", 'A' + o.bus, jack_port_name (c.port));

    std::vector<float> samples (kVoiceBusRingSize);
    double senderRate = 0.0;
    bool rateUsable = false;
    std::uint64_t lostBefore = 0;
    // The sender's block size, as the median of the last reads: a read that took two blocks
    // at once (this thread was late) must not move the target.
    std::array<std::uint32_t, 9> recentReads {};
    std::size_t readsSeen = 0;
    const bool live = ::isatty (STDERR_FILENO) != 0;
    auto nextLine = std::chrono::steady_clock::now();

    while (! stopRequested.load() && ! c.shutDown.load())
    {
        voicebus_wait (reader.get(), 1, 50);
        const long n = voicebus_read (reader.get(), samples.data(), (long) samples.size());
        voicebus_stats stats {};
        voicebus_get_stats (reader.get(), &stats, sizeof (stats));

        if (stats.sample_rate != senderRate)
        {
            // A new set-up; the engine starts afresh with it. A rate nobody could mean (a
            // foreign or broken header) is not taken up, and what comes meanwhile is not fed.
            senderRate = stats.sample_rate;
            rateUsable = engine.setSenderRate (senderRate);
        }

        if (c.rateChanged.exchange (false))
            engine.setOutputRate (c.rate.load());

        // The reader's estimate of the sender's clock, against the clock jack_get_time reads
        // too (CLOCK_MONOTONIC); NaN until it has a couple of seconds.
        engine.setSenderDrift (stats.drift_ppm);

        if (stats.lost != lostBefore)
        {
            lostBefore = stats.lost;
            engine.senderSamplesLost();
            engine.requestRelock();   // a hole in the stream: start from what is there now
        }

        if (n > 0 && rateUsable)
        {
            engine.push (samples.data(), (std::uint32_t) n, (std::uint64_t) jack_get_time());
            recentReads[readsSeen++ % recentReads.size()] = (std::uint32_t) n;
        }

        const auto now = std::chrono::steady_clock::now();

        // The target fill: --latency, or what the stream needs: a whole sender block may arrive
        // at once and a whole JACK period is taken at once, plus room for scheduling jitter.
        if (rateUsable && readsSeen > 0)
        {
            auto reads = recentReads;
            const auto known = reads.begin() + (long) std::min (readsSeen, reads.size());
            std::nth_element (reads.begin(), reads.begin() + (known - reads.begin()) / 2, known);
            const double block = reads[(std::size_t) (known - reads.begin()) / 2];
            const double needed = block / senderRate + (double) c.period.load() / c.rate.load() + 0.005;
            engine.setTargetFill (o.latencyMs > 0.0 ? std::max (o.latencyMs * 1e-3, needed) : needed);
        }

        engine.collectGarbage();

        if (now >= nextLine)
        {
            const auto s = engine.status();
            std::fprintf (stderr, "%ssender %6.0f Hz | JACK %6.0f Hz | ratio %.6f | fill %6.2f ms | drift %+8.2f ppm | "
                                  "underruns %llu | skips %llu | lost %llu | xruns %llu%s",
                          live ? "\r" : "", s.senderRate, s.outputRate, s.ratio, s.fillMs, s.driftPpm,
                          (unsigned long long) s.underruns, (unsigned long long) s.skips, (unsigned long long) stats.lost,
                          (unsigned long long) c.xruns.load(), live ? "   " : "\n");
            std::fflush (stderr);
            nextLine = now + std::chrono::milliseconds (live ? 250 : 1000);
        }
    }

    if (live)
        std::fprintf (stderr, "\n");

    jack_deactivate (jack.get());
    return 0;
}

} // namespace vellumtone
