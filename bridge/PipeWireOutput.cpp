#include "PipeWireOutput.h"

#include "BridgeFigures.h"
#include "PipeWireFormat.h"

#include <pipewire/pipewire.h>
#include <spa/param/latency-utils.h>
#include <spa/support/thread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace vellumtone
{
namespace
{
    /** The thread loop held for as long as this lives: PipeWire's objects are touched from
        other threads only so. */
    class LoopLock
    {
    public:
        explicit LoopLock (pw_thread_loop* l) : loop (l) { pw_thread_loop_lock (loop); }
        ~LoopLock() { pw_thread_loop_unlock (loop); }
        LoopLock (const LoopLock&) = delete;
        LoopLock& operator= (const LoopLock&) = delete;

    private:
        pw_thread_loop* const loop;
    };

    class PipeWireOutput final : public BridgeOutput
    {
    public:
        explicit PipeWireOutput (const BridgeOptions& o)
            : BridgeOutput (rateBeforeFormat, o),
              nodeName (o.clientName),
              description (std::string ("Vellumtone bus ") + (char) ('A' + o.bus))
        {
        }

        ~PipeWireOutput() override
        {
            // The stream first (its data thread stops calling into the engine), then the
            // connection, then the loop's thread.
            if (loop != nullptr)
            {
                {
                    LoopLock lock (loop);
                    for (auto* source : { latencyEvent, figuresTimer })
                        if (source != nullptr)
                            pw_loop_destroy_source (pw_thread_loop_get_loop (loop), source);
                    if (stream != nullptr)
                        pw_stream_destroy (stream);
                    if (core != nullptr)
                        pw_core_disconnect (core);
                }
                pw_thread_loop_stop (loop);
            }

            if (context != nullptr)
                pw_context_destroy (context);
            if (loop != nullptr)
                pw_thread_loop_destroy (loop);
        }

        /** Connects and makes the node; a message on failure, and whether nothing answered. */
        std::string start (bool& noServer)
        {
            loop = pw_thread_loop_new ("voicebus-pw", nullptr);
            if (loop == nullptr)
                return "PipeWire's loop could not be made";

            // client-rt.conf: the data thread at real-time priority, where the system allows it.
            context = pw_context_new (pw_thread_loop_get_loop (loop), pw_properties_new (PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
            if (context == nullptr)
                return std::string ("PipeWire's context could not be made: ") + std::strerror (errno);

            if (pw_thread_loop_start (loop) < 0)
                return "PipeWire's loop could not be started";

            LoopLock lock (loop);
            core = pw_context_connect (context, nullptr, 0);

            if (core == nullptr)
            {
                const int error = errno;
                noServer = error == ENOENT || error == ECONNREFUSED || error == EHOSTDOWN;
                return noServer ? "no PipeWire server is running (start pipewire, or choose JACK with --jack)"
                                : std::string ("PipeWire refused the connection: ") + std::strerror (error);
            }

            static const pw_core_events coreEvents = [] {
                pw_core_events e {};
                e.version = PW_VERSION_CORE_EVENTS;
                e.error = onCoreError;
                return e;
            }();
            pw_core_add_listener (core, &coreListener, &coreEvents, this);

            // Process even when nothing records it, so that its clocks stay measured and an
            // application that opens the microphone hears the bus at once.
            auto* props = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio",
                                             PW_KEY_MEDIA_CLASS, "Audio/Source",
                                             PW_KEY_NODE_NAME, nodeName.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, description.c_str(),
                                             PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                             nullptr);
            stream = pw_stream_new (core, nodeName.c_str(), props);
            if (stream == nullptr)
                return std::string ("PipeWire would not make the source: ") + std::strerror (errno);

            static const pw_stream_events streamEvents = [] {
                pw_stream_events e {};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = onStateChanged;
                e.io_changed = onIoChanged;
                e.param_changed = onParamChanged;
                e.process = onProcess;
                return e;
            }();
            pw_stream_add_listener (stream, &streamListener, &streamEvents, this);

            // At whatever rate the graph runs: no rate is offered, so the graph's own is taken.
            std::array<std::uint8_t, 512> space {};
            spa_pod_builder builder {};
            spa_pod_builder_init (&builder, space.data(), (std::uint32_t) space.size());
            const spa_pod* params[] = { monoFloatFormat (builder, 0) };

            const auto flags = (pw_stream_flags) (PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
            if (const int result = pw_stream_connect (stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1); result < 0)
                return std::string ("PipeWire would not connect the source: ") + std::strerror (-result);

            // What the graph is told, on the loop's own thread: the latency when the feeding loop
            // reports a new one, the figures as properties once a second.
            auto* l = pw_thread_loop_get_loop (loop);
            latencyEvent = pw_loop_add_event (l, [] (void* data, std::uint64_t) { static_cast<PipeWireOutput*> (data)->publishLatency(); }, this);
            figuresTimer = pw_loop_add_timer (l, [] (void* data, std::uint64_t) { static_cast<PipeWireOutput*> (data)->publishFigures(); }, this);
            if (latencyEvent == nullptr || figuresTimer == nullptr)
                return "PipeWire's loop would not take the source's events";
            timespec second { 1, 0 };
            pw_loop_update_timer (l, figuresTimer, &second, &second, false);

            // The feeding thread (this one) just below the data thread's priority, through the
            // means the context's real-time module found (RTKit, or the scheduler directly).
            auto* threads = static_cast<spa_thread_utils*> (pw_context_get_object (context, SPA_TYPE_INTERFACE_ThreadUtils));
            realtime = threads != nullptr && spa_thread_utils_acquire_rt (threads, (spa_thread*) pthread_self(), feedingPriority) == 0;
            return {};
        }

        BridgeBackend backend() const noexcept override { return BridgeBackend::pipewire; }
        std::string where() const override { return "PipeWire source " + nodeName + " (\"" + description + "\")"; }
        bool gone() const noexcept override { return lost.load(); }
        std::uint32_t period() const noexcept override { return quantum.load(); }
        double rate() const noexcept override { return currentRate.load(); }
        bool takeRateChange() noexcept override { return rateChanged.exchange (false); }
        std::uint64_t xruns() const noexcept override { return missedCycles.load(); }
        bool feedingRealtime() const noexcept override { return realtime; }

        void reportLatency (double ms) override
        {
            // Handed to the loop's thread (an eventfd's write): this thread never waits for it.
            latencyNs.store ((std::int64_t) std::llround (ms * 1e6));
            pw_loop_signal_event (pw_thread_loop_get_loop (loop), latencyEvent);
        }

    private:
        // The engine is made for this rate; the format, once negotiated, may say another.
        static constexpr double rateBeforeFormat = 48000.0;

        // Below the data thread's default (rt.prio 88 in client-rt.conf).
        static constexpr int feedingPriority = 87;

        static void onCoreError (void* data, std::uint32_t id, int, int result, const char*)
        {
            // The connection broke: the server went away.
            if (id == PW_ID_CORE && result == -EPIPE)
                static_cast<PipeWireOutput*> (data)->lost.store (true);
        }

        static void onStateChanged (void* data, pw_stream_state, pw_stream_state state, const char*)
        {
            if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
                static_cast<PipeWireOutput*> (data)->lost.store (true);
        }

        static void onIoChanged (void* data, std::uint32_t id, void* area, std::uint32_t size)
        {
            if (id == SPA_IO_Position)
                static_cast<PipeWireOutput*> (data)->position.store (size >= sizeof (spa_io_position) ? static_cast<spa_io_position*> (area) : nullptr);
        }

        /** The loop's thread: our latency as the Latency of our port in the output direction
            (what a source adds; the graph adds it up along the links, and every application
            recording us sees it). The stream keeps one list of Latency params for both
            directions, and the graph's setting of the downstream one replaces it: the
            downstream one is given back beside ours. */
        void publishLatency()
        {
            const auto ns = latencyNs.load();
            if (ns < 0 || stream == nullptr)
                return;

            std::array<std::uint8_t, 512> space {};
            spa_pod_builder builder {};
            spa_pod_builder_init (&builder, space.data(), (std::uint32_t) space.size());
            spa_latency_info ours = SPA_LATENCY_INFO (SPA_DIRECTION_OUTPUT);
            ours.min_ns = ours.max_ns = (std::uint64_t) ns;
            std::array<const spa_pod*, 2> params { spa_latency_build (&builder, SPA_PARAM_Latency, &ours), nullptr };
            std::uint32_t n = 1;
            if (downstreamKnown)
                params[n++] = spa_latency_build (&builder, SPA_PARAM_Latency, &downstream);
            pw_stream_update_params (stream, params.data(), n);
        }

        /** The loop's thread, once a second: the figures of the status line as the node's
            properties (BridgeFigures names them). */
        void publishFigures()
        {
            if (stream == nullptr)
                return;

            const auto properties = propertiesOf (figuresOf (server(), engine.status(), lostSoFar.load (std::memory_order_relaxed), xruns()));
            std::vector<spa_dict_item> items;
            for (const auto& [key, value] : properties)
                items.push_back (SPA_DICT_ITEM_INIT (key.c_str(), value.c_str()));
            const spa_dict dict = SPA_DICT_INIT (items.data(), (std::uint32_t) items.size());
            pw_stream_update_properties (stream, &dict);
        }

        static void onParamChanged (void* data, std::uint32_t id, const spa_pod* param)
        {
            auto& s = *static_cast<PipeWireOutput*> (data);
            spa_audio_info_raw format {};

            if (spa_latency_info latency {}; id == SPA_PARAM_Latency && param != nullptr && spa_latency_parse (param, &latency) >= 0
                                             && latency.direction == SPA_DIRECTION_INPUT)
            {
                s.downstream = latency;
                s.downstreamKnown = true;
                s.publishLatency();
                return;
            }

            if (id != SPA_PARAM_Format || param == nullptr || spa_format_audio_raw_parse (param, &format) < 0 || format.rate == 0)
                return;

            if ((double) format.rate != s.currentRate.load())
            {
                s.currentRate.store ((double) format.rate);
                s.rateChanged.store (true);   // the feeding loop sets the engine up for it
            }
        }

        static void onProcess (void* data)
        {
            auto& s = *static_cast<PipeWireOutput*> (data);
            pw_buffer* b = pw_stream_dequeue_buffer (s.stream);

            if (b == nullptr)
                return;

            spa_data& d = b->buffer->datas[0];

            if (d.data == nullptr || d.chunk == nullptr)
            {
                pw_stream_queue_buffer (s.stream, b);
                return;
            }

            const spa_io_position* position = s.position.load (std::memory_order_acquire);
            const auto capacity = (std::uint32_t) (d.maxsize / sizeof (float));
            std::uint32_t n = b->requested > 0 ? (std::uint32_t) b->requested
                            : position != nullptr ? (std::uint32_t) position->clock.duration : capacity;
            n = std::min ({ n, capacity, maxPeriod });
            s.quantum.store (n, std::memory_order_relaxed);

            // When this quantum woke us, on the clock the reader stamps arrivals with
            // (CLOCK_MONOTONIC, read through the vDSO, no system call).
            timespec now {};
            clock_gettime (CLOCK_MONOTONIC, &now);
            const auto wokeAt = (std::uint64_t) now.tv_sec * 1'000'000u + (std::uint64_t) now.tv_nsec / 1000u;

            // The frame each quantum starts at: the driver's own count where it runs at our
            // rate (a cycle it skipped shows as a jump, which the engine skips too), else ours.
            std::uint64_t frame = s.framesCounted;
            if (position != nullptr)
            {
                const auto& clock = position->clock;
                const bool sameRate = clock.rate.num == 1 && (double) clock.rate.denom == s.currentRate.load (std::memory_order_relaxed);

                if (sameRate)
                {
                    if (s.positionSeen && clock.position > s.lastPosition + s.lastDuration)
                        s.missedCycles.fetch_add (1, std::memory_order_relaxed);
                    frame = clock.position;
                    s.lastPosition = clock.position;
                    s.lastDuration = clock.duration;
                    s.positionSeen = true;
                }

                const bool freewheeling = (clock.flags & SPA_IO_CLOCK_FLAG_FREEWHEEL) != 0;
                if (freewheeling != s.wasFreewheeling)
                    s.engine.setFreewheeling (freewheeling);
                s.wasFreewheeling = freewheeling;
            }

            s.engine.process (static_cast<float*> (d.data), n, wokeAt, frame);
            s.framesCounted = frame + n;
            d.chunk->offset = 0;
            d.chunk->stride = sizeof (float);
            d.chunk->size = n * (std::uint32_t) sizeof (float);
            pw_stream_queue_buffer (s.stream, b);
        }

        const std::string nodeName, description;
        pw_thread_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        pw_stream* stream = nullptr;
        spa_hook coreListener {}, streamListener {};
        spa_source* latencyEvent = nullptr;
        spa_source* figuresTimer = nullptr;
        bool realtime = false;

        // The latency to report (-1: none yet), and the loop thread's own copy of the graph's
        // downstream latency on our port.
        std::atomic<std::int64_t> latencyNs { -1 };
        spa_latency_info downstream {};
        bool downstreamKnown = false;

        std::atomic<bool> lost { false }, rateChanged { false };
        std::atomic<std::uint32_t> quantum { 0 };
        std::atomic<double> currentRate { rateBeforeFormat };
        std::atomic<spa_io_position*> position { nullptr };
        std::atomic<std::uint64_t> missedCycles { 0 };

        // The data thread's own.
        std::uint64_t framesCounted = 0, lastPosition = 0, lastDuration = 0;
        bool positionSeen = false, wasFreewheeling = false;

        static_assert (std::atomic<spa_io_position*>::is_always_lock_free);
        static_assert (std::atomic<double>::is_always_lock_free);
    };
} // namespace

OpenedOutput openPipeWireOutput (const BridgeOptions& o)
{
    static std::once_flag initialised;
    std::call_once (initialised, [] { pw_init (nullptr, nullptr); });

    OpenedOutput opened;
    auto output = std::make_unique<PipeWireOutput> (o);

    if (auto failure = output->start (opened.noServer); ! failure.empty())
    {
        opened.whyNot = failure;
        return opened;
    }

    opened.output = std::move (output);
    return opened;
}

} // namespace vellumtone
