#include "JackOutput.h"

#include <jack/jack.h>
#include <jack/thread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <vector>

namespace vellumtone
{
namespace
{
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

    class JackOutput final : public BridgeOutput
    {
    public:
        JackOutput (jack_client_t* c, const BridgeOptions& o)
            : BridgeOutput ((double) jack_get_sample_rate (c), o),
              client (c),
              connections (o.connections)
        {
            currentRate.store ((double) jack_get_sample_rate (c));
            currentPeriod.store (jack_get_buffer_size (c));
        }

        ~JackOutput() override
        {
            jack_deactivate (client);
            jack_client_close (client);
            jackMessagesWanted.store (false);
        }

        /** Registers the port and the callbacks and activates; a message on failure. */
        std::string start()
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

            realtime = raisePriority();
            return {};
        }

        BridgeBackend backend() const noexcept override { return BridgeBackend::jack; }
        std::string where() const override { return std::string ("JACK port ") + jack_port_name (port); }
        bool gone() const noexcept override { return shutDown.load(); }
        std::uint32_t period() const noexcept override { return currentPeriod.load(); }
        double rate() const noexcept override { return currentRate.load(); }
        bool takeRateChange() noexcept override { return rateChanged.exchange (false); }
        std::uint64_t xruns() const noexcept override { return xrunCount.load(); }
        bool feedingRealtime() const noexcept override { return realtime; }

        void reportLatency (double ms) override
        {
            latencyMs.store (ms);
            jack_recompute_total_latencies (client);
        }

        void tend (const std::function<void (const std::string&)>& say) override
        {
            // --connect's ports: a port that is not there yet (its program starts later, or
            // after the server came back) is tried again every second, and named once.
            if (connections.empty() || Clock::now() < nextConnect)
                return;

            const std::string ours = jack_port_name (port);

            for (auto it = connections.begin(); it != connections.end();)
            {
                const int result = jack_connect (client, ours.c_str(), it->c_str());

                if (result == 0 || result == EEXIST)
                {
                    it = connections.erase (it);
                    continue;
                }

                if (std::find (named.begin(), named.end(), *it) == named.end())
                {
                    say ("can't connect " + ours + " to " + *it + " yet; trying again every second");
                    named.push_back (*it);
                }
                ++it;
            }

            nextConnect = Clock::now() + std::chrono::seconds (1);
        }

    private:
        using Clock = std::chrono::steady_clock;

        /** The feeding thread (this one) at a real-time priority just below JACK's process
            thread, where the server runs real-time and the system allows it. */
        bool raisePriority()
        {
            if (jack_is_realtime (client) == 0)
                return false;

            const int priority = std::max (1, jack_client_real_time_priority (client) - 1);
            return jack_acquire_real_time_scheduling (pthread_self(), priority) == 0;
        }

        static int onProcess (jack_nframes_t n, void* arg)
        {
            auto& s = *static_cast<JackOutput*> (arg);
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
            static_cast<JackOutput*> (arg)->currentPeriod.store (n);   // the feeding loop moves the target
            return 0;
        }

        static int onSampleRate (jack_nframes_t r, void* arg)
        {
            auto& s = *static_cast<JackOutput*> (arg);
            s.currentRate.store ((double) r);
            s.rateChanged.store (true);
            return 0;
        }

        static int onXrun (void* arg)
        {
            auto& s = *static_cast<JackOutput*> (arg);
            s.xrunCount.fetch_add (1);
            s.engine.outputXrun();
            return 0;
        }

        static void onFreewheel (int starting, void* arg) { static_cast<JackOutput*> (arg)->engine.setFreewheeling (starting != 0); }

        static void onLatency (jack_latency_callback_mode_t mode, void* arg)
        {
            // What reaches the port left the sender this long ago: the fill plus the resampler's
            // delay, on top of whatever feeds it (nothing: it is a source).
            auto& s = *static_cast<JackOutput*> (arg);

            if (mode == JackCaptureLatency && s.port != nullptr)
            {
                const auto frames = (jack_nframes_t) std::lround (s.latencyMs.load() * 1e-3 * s.currentRate.load());
                jack_latency_range_t range { frames, frames };
                jack_port_set_latency_range (s.port, JackCaptureLatency, &range);
            }
        }

        static void onShutdown (void* arg) { static_cast<JackOutput*> (arg)->shutDown.store (true); }

        jack_client_t* const client;
        jack_port_t* port = nullptr;
        bool realtime = false;
        std::atomic<std::uint32_t> currentPeriod { 0 };
        std::atomic<double> currentRate { 0.0 }, latencyMs { 0.0 };
        std::atomic<bool> rateChanged { false }, shutDown { false };
        std::atomic<std::uint64_t> xrunCount { 0 };

        // The feeding loop's.
        std::vector<std::string> connections, named;
        Clock::time_point nextConnect {};

        // The process callback's own.
        std::uint64_t frames = 0;
        jack_nframes_t lastFrames = 0;
        bool framesSeen = false;
    };
} // namespace

OpenedOutput openJackOutput (const BridgeOptions& o)
{
    static const bool quietened = [] {
        jack_set_error_function (forwardJackMessage);
        jack_set_info_function ([] (const char*) {});
        return true;
    }();
    (void) quietened;

    OpenedOutput opened;
    jackMessagesWanted.store (false);
    jack_status_t status {};
    jack_client_t* const client = jack_client_open (o.clientName.c_str(), JackNoStartServer, &status);

    if (client == nullptr)
    {
        opened.whyNot = describe (status);
        opened.noServer = (status & JackServerFailed) != 0;
        return opened;
    }

    jackMessagesWanted.store (true);
    auto output = std::make_unique<JackOutput> (client, o);

    if (auto failure = output->start(); ! failure.empty())
    {
        opened.whyNot = failure;
        return opened;
    }

    opened.output = std::move (output);
    return opened;
}

} // namespace vellumtone
