// `voicebus bridge` as a native PipeWire source, run as users run it, against a headless
// PipeWire as a desktop has it (the server, WirePlumber and pipewire-pulse, under
// dbus-run-session), started by each test on a runtime folder of its own and stopped again.
// Applications are played by pactl and parecord; the sender is voicesend, hosting the built
// plug-in. Everything happens in a /dev/shm of the test's own (see PrivateShmMain.cpp), and no
// JACK server is looked for but one of a name nobody uses.

#include "LiveJudge.h"
#include "MachineLoad.h"
#include "SineFit.h"
#include "Spawn.h"
#include "WavWriter.h"
#include "voicebus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "bridge/PipeWireFormat.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone::test;
using namespace std::chrono_literals;

namespace
{
    void stop (pid_t& pid, int signal = SIGTERM)
    {
        if (pid > 0)
        {
            ::kill (pid, signal);
            ::waitpid (pid, nullptr, 0);
        }
        pid = -1;
    }

    std::string readFile (const std::string& path)
    {
        std::ifstream in (path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /** Runs a program to its end: its exit status, and what it printed on stdout and stderr. */
    struct Ran
    {
        int status = -1;
        std::string out, err;
    };

    Ran run (std::vector<std::string> args)
    {
        const std::string out = "/tmp/vt_pwsrc_out_" + std::to_string (::getpid()), err = out + ".err";
        Ran r;
        r.status = exitCodeOf (spawnProcess (std::move (args), out.c_str(), err.c_str()));
        r.out = readFile (out);
        r.err = readFile (err);
        ::unlink (out.c_str());
        ::unlink (err.c_str());
        return r;
    }

    int linesWith (const std::string& text, const std::string& what)
    {
        std::istringstream in (text);
        int n = 0;
        for (std::string line; std::getline (in, line);)
            n += line.find (what) != std::string::npos ? 1 : 0;
        return n;
    }

    /** The graph as pw-dump shows it: an array of objects (null if it could not be read). */
    nlohmann::json graphNow() { return nlohmann::json::parse (run ({ "pw-dump" }).out, nullptr, false); }

    /** The node called `name` in a pw-dump, or null. */
    nlohmann::json nodeNamed (const nlohmann::json& graph, const std::string& name)
    {
        for (const auto& o : graph.is_array() ? graph : nlohmann::json::array())
            if (o.value ("type", "") == "PipeWire:Interface:Node" && o["info"]["props"].value ("node.name", "") == name)
                return o;
        return {};
    }

    /** The latency that lies upstream of a node's port of `direction` ("output", "input"): its
        Latency param in the output direction, in ms, as the graph keeps it; NAN where it has
        none, or where its least and most differ. */
    double portLatencyMs (const nlohmann::json& graph, int node, const std::string& direction)
    {
        for (const auto& o : graph.is_array() ? graph : nlohmann::json::array())
        {
            if (o.value ("type", "") != "PipeWire:Interface:Port" || o["info"]["props"].value ("node.id", -1) != node
                || o["info"].value ("direction", "") != direction)
                continue;
            for (const auto& latency : o["info"]["params"].value ("Latency", nlohmann::json::array()))
                if (latency.value ("direction", "") == "Output")
                    return latency["minNs"] == latency["maxNs"] ? latency["minNs"].get<double>() * 1e-6 : NAN;
        }
        return NAN;
    }

    /** A node's Latency param in the output direction as `pw-cli enum-params` prints it, in ms. */
    double pwCliLatencyMs (int node)
    {
        std::istringstream in (run ({ "pw-cli", "enum-params", std::to_string (node), "Latency" }).out);
        bool output = false;
        for (std::string line; std::getline (in, line);)
        {
            if (line.find ("Spa:Enum:Direction:") != std::string::npos)
                output = line.find ("Spa:Enum:Direction:Output") != std::string::npos;
            if (output && line.find (":minNs") != std::string::npos && std::getline (in, line))
                if (const auto at = line.find ("Long "); at != std::string::npos)
                    return std::atof (line.c_str() + at + 5) * 1e-6;
        }
        return NAN;
    }

    /** A property of the source called `name` as `pactl list sources` shows it, or empty. */
    std::string pactlProperty (const std::string& name, const std::string& key)
    {
        std::istringstream in (run ({ "pactl", "list", "sources" }).out);
        bool ours = false;
        for (std::string line; std::getline (in, line);)
        {
            if (line.rfind ("Source #", 0) == 0)
                ours = false;
            if (line.find ("Name: " + name) != std::string::npos)
                ours = true;
            const std::string prefix = key + " = \"";
            if (const auto at = line.find (prefix); ours && at != std::string::npos)
                return line.substr (at + prefix.size(), line.rfind ('"') - at - prefix.size());
        }
        return {};
    }

    /** The bridge's --json lines: each one JSON object (a line that is not is null). */
    std::vector<nlohmann::json> jsonLines (const std::string& text)
    {
        std::vector<nlohmann::json> lines;
        std::istringstream in (text);
        for (std::string line; std::getline (in, line);)
        {
            auto object = nlohmann::json::parse (line, nullptr, false);
            lines.push_back (object.is_object() ? std::move (object) : nlohmann::json());
        }
        return lines;
    }

    /** A native PipeWire recording of a source, with the graph's clock beside it: where the
        graph skipped cycles (its driver woke too late, and every node lost them, the
        applications' recordings too), and when each quantum started. Memory is set aside
        beforehand; the data thread only copies. */
    class GraphRecorder
    {
    public:
        GraphRecorder (const std::string& source, double seconds) : samples ((size_t) (seconds * 48000.0)), starts (samples.size() / 64)
        {
            static std::once_flag initialised;
            std::call_once (initialised, [] { pw_init (nullptr, nullptr); });
            loop = pw_thread_loop_new ("vt-recorder", nullptr);
            context = pw_context_new (pw_thread_loop_get_loop (loop), nullptr, 0);
            pw_thread_loop_start (loop);
            pw_thread_loop_lock (loop);
            core = pw_context_connect (context, nullptr, 0);

            if (core != nullptr)
            {
                auto* props = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
                                                 PW_KEY_NODE_NAME, "vt-recorder", PW_KEY_TARGET_OBJECT, source.c_str(), nullptr);
                stream = pw_stream_new (core, "vt-recorder", props);
                static const pw_stream_events events = [] {
                    pw_stream_events e {};
                    e.version = PW_VERSION_STREAM_EVENTS;
                    e.io_changed = [] (void* data, std::uint32_t id, void* area, std::uint32_t) {
                        if (id == SPA_IO_Position)
                            static_cast<GraphRecorder*> (data)->position.store (static_cast<spa_io_position*> (area));
                    };
                    e.process = [] (void* data) { static_cast<GraphRecorder*> (data)->process(); };
                    return e;
                }();
                pw_stream_add_listener (stream, &listener, &events, this);

                std::array<std::uint8_t, 512> space {};
                spa_pod_builder builder {};
                spa_pod_builder_init (&builder, space.data(), (std::uint32_t) space.size());
                const spa_pod* params[] = { vellumtone::monoFloatFormat (builder, 48000) };
                pw_stream_connect (stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                   (pw_stream_flags) (PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
            }
            pw_thread_loop_unlock (loop);
        }

        ~GraphRecorder()
        {
            pw_thread_loop_lock (loop);
            if (stream != nullptr)
                pw_stream_destroy (stream);
            if (core != nullptr)
                pw_core_disconnect (core);
            pw_thread_loop_unlock (loop);
            pw_thread_loop_stop (loop);
            pw_context_destroy (context);
            pw_thread_loop_destroy (loop);
        }

        bool connected() const { return core != nullptr && stream != nullptr; }

        /** Where the graph skipped cycles, as indices into the recording. */
        std::vector<size_t> skipped() const { return { skips.begin(), skips.begin() + (long) std::min (skipCount.load(), skips.size()) }; }

        /** The sample recorded at time t (CLOCK_MONOTONIC, s), by the cycle that began last
            before it; 0 before the first. */
        size_t indexAt (double t) const
        {
            const size_t n = std::min (startCount.load(), starts.size());
            const auto it = std::upper_bound (starts.begin(), starts.begin() + (long) n, t, [] (double u, const Start& s) { return u < s.seconds; });
            return it == starts.begin() ? 0 : std::prev (it)->index + (size_t) std::max (0.0, (t - std::prev (it)->seconds) * 48000.0);
        }

        /** The time (CLOCK_MONOTONIC, s) at which the graph's cycle that recorded sample i began. */
        double timeOf (size_t i) const
        {
            const size_t n = std::min (startCount.load(), starts.size());
            const auto it = std::upper_bound (starts.begin(), starts.begin() + (long) n, i, [] (size_t k, const Start& s) { return k < s.index; });
            return it == starts.begin() ? NAN : std::prev (it)->seconds + (double) (i - std::prev (it)->index) / 48000.0;
        }

        std::vector<float> samples;
        std::atomic<size_t> count { 0 };

    private:
        struct Start { size_t index; double seconds; };

        void process()
        {
            pw_buffer* b = pw_stream_dequeue_buffer (stream);
            if (b == nullptr)
                return;

            const spa_data& d = b->buffer->datas[0];
            const auto* now = position.load();

            if (d.data != nullptr && d.chunk != nullptr)
            {
                const size_t n = std::min ((size_t) d.chunk->size / sizeof (float), samples.size() - count.load());
                const size_t at = count.load();

                if (now != nullptr)
                {
                    const auto& clock = now->clock;
                    if (havePosition && clock.position > lastPosition + lastDuration && skipCount.load() < skips.size())
                        skips[skipCount.fetch_add (1)] = at;
                    lastPosition = clock.position;
                    lastDuration = clock.duration;
                    havePosition = true;

                    if (const size_t k = startCount.load(); k < starts.size())
                    {
                        starts[k] = { at, (double) clock.nsec * 1e-9 };
                        startCount.store (k + 1);
                    }
                }

                std::copy_n (static_cast<const float*> (d.data) + d.chunk->offset / sizeof (float), n, samples.begin() + (long) at);
                count.store (at + n);
            }

            pw_stream_queue_buffer (stream, b);
        }

        pw_thread_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        pw_stream* stream = nullptr;
        spa_hook listener {};
        std::atomic<spa_io_position*> position { nullptr };
        std::array<size_t, 4096> skips {};
        std::atomic<size_t> skipCount { 0 }, startCount { 0 };
        std::vector<Start> starts;
        std::uint64_t lastPosition = 0, lastDuration = 0;
        bool havePosition = false;
    };

    /** The bus as a second reader sees it: when each of the sender's blocks landed. Where
        blocks landed later than their length apart by more than `slack`, the sender (hosted by
        voicesend, without real-time priority) or the machine held them up, and a bridge fed
        that late may run dry: that is not the bridge's doing. */
    class BusWatch
    {
    public:
        explicit BusWatch (char bus) : thread ([this, bus] { watch (bus); }) {}

        ~BusWatch()
        {
            done = true;
            thread.join();
        }

        /** When each block carrying a click (a sample beyond 0.5) landed, CLOCK_MONOTONIC
            seconds; only blocks read on their own (a read of more than `usualBlock` samples
            carries the landing time of its last block only). */
        std::vector<double> clickLandings (double usualBlock) const
        {
            std::lock_guard<std::mutex> lock (mutex);
            std::vector<double> at;
            for (size_t k = 0; k < arrivals.size(); ++k)
                if (clicks[k] && arrivals[k].second <= usualBlock)
                    at.push_back (arrivals[k].first);
            return at;
        }

        /** The stretches (CLOCK_MONOTONIC seconds) in which blocks landed late. */
        std::vector<std::pair<double, double>> heldUp (double rate, double slack) const
        {
            std::lock_guard<std::mutex> lock (mutex);
            std::vector<std::pair<double, double>> late;
            for (size_t k = 1; k < arrivals.size(); ++k)
                if (arrivals[k].first - arrivals[k - 1].first - arrivals[k].second / rate > slack)
                    late.push_back ({ arrivals[k - 1].first, arrivals[k].first });
            return late;
        }

    private:
        void watch (char bus)
        {
            // At real-time priority where allowed, and the reader's watcher (started from this
            // thread) with it, as the bridge's: its stamps then show the sender's lateness, not
            // its own wake-ups'.
            sched_param realtime {};
            realtime.sched_priority = 80;
            pthread_setschedparam (pthread_self(), SCHED_FIFO, &realtime);

            voicebus_reader* reader = nullptr;
            while (! done && voicebus_open (bus, &reader) != VOICEBUS_OK)
                std::this_thread::sleep_for (50ms);

            std::vector<float> samples (1 << 16);
            while (! done)
            {
                std::int64_t at = 0;
                if (voicebus_wait (reader, 1, 50) < 0)
                    continue;
                if (const long n = voicebus_read_timed (reader, samples.data(), (long) samples.size(), nullptr, &at); n > 0)
                {
                    const bool click = std::any_of (samples.begin(), samples.begin() + n, [] (float x) { return std::abs (x) > 0.5f; });
                    std::lock_guard<std::mutex> lock (mutex);
                    arrivals.push_back ({ (double) at * 1e-9, (double) n });
                    clicks.push_back (click);
                }
            }
            voicebus_close (reader);
        }

        std::atomic<bool> done { false };
        mutable std::mutex mutex;
        std::vector<std::pair<double, double>> arrivals;   // (when the latest block landed, samples read)
        std::vector<bool> clicks;                           // whether each read carried a click
        std::thread thread;
    };

    /** A private runtime folder, and no JACK server to be found. */
    class PrivateAudioEnvironment
    {
    public:
        PrivateAudioEnvironment()
        {
            char folder[] = "/tmp/vt_pwsrc_XXXXXX";
            if (::mkdtemp (folder) != nullptr)
                runtime = folder;
            ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv ("JACK_DEFAULT_SERVER", ("vt_nobody_" + std::to_string (::getpid())).c_str(), 1);
            for (const char* name : { "PIPEWIRE_REMOTE", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS" })
                ::unsetenv (name);
        }

        ~PrivateAudioEnvironment() { std::system (("rm -rf " + runtime).c_str()); }

        std::string runtime;
    };
}

class PipeWireSource : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE (env.runtime.empty());
        usersStateBefore = usersSessionState();
        startSession();
    }

    void TearDown() override
    {
        stop (sender);
        stop (bridge, SIGINT);
        stopSession();
        EXPECT_EQ (usersSessionState(), usersStateBefore) << "the session wrote into the user's own " << usersStateFolder();
    }

    /** Where the user's WirePlumber keeps what it remembers of streams (their targets, their
        volumes): a session of the tests' own must never write there. */
    static std::string usersStateFolder()
    {
        const char* home = std::getenv ("HOME");
        return std::string (home != nullptr ? home : "") + "/.local/state/wireplumber";
    }

    /** Every file in that folder with its size and time of change ("" while there is none). */
    static std::string usersSessionState()
    {
        return run ({ "find", usersStateFolder(), "-printf", "%p %s %T@\n" }).out;
    }

    void startSession()
    {
        session = spawnProcess ({ "dbus-run-session", "--", "bash", VT_PIPEWIRE_SESSION }, "/dev/null", (env.runtime + "/session.log").c_str());
        ASSERT_GT (session, 0) << "dbus-run-session (dbus) is needed";

        for (int i = 0; i < 200; ++i)
        {
            if (run ({ "pactl", "info" }).status == 0)
                return;
            std::this_thread::sleep_for (50ms);
        }
        FAIL() << "pipewire, wireplumber and pipewire-pulse did not come up: " << readFile (env.runtime + "/session.log");
    }

    void stopSession()
    {
        if (session <= 0)
            return;

        const int script = std::atoi (readFile (env.runtime + "/session.pid").c_str());
        if (script > 0)
            ::kill (script, SIGTERM);
        ::waitpid (session, nullptr, 0);
        session = -1;
        ::unlink ((env.runtime + "/session.pid").c_str());
    }

    void startBridge (std::vector<std::string> extra = {})
    {
        std::vector<std::string> args { VT_VOICEBUS, "bridge", "F", "--status-every", "1" };
        args.insert (args.end(), extra.begin(), extra.end());
        bridge = spawnProcess (args, "/dev/null", log.c_str());
        ASSERT_GT (bridge, 0);
    }

    /** Waits up to `seconds` for pactl to list a source called `name`; its line, or empty. */
    static std::string listedWithin (const std::string& name, double seconds)
    {
        for (int i = 0; i < (int) (seconds * 10.0); ++i)
        {
            std::istringstream sources (run ({ "pactl", "list", "short", "sources" }).out);
            for (std::string line; std::getline (sources, line);)
                if (line.find ("\t" + name + "\t") != std::string::npos)
                    return line;
            std::this_thread::sleep_for (100ms);
        }
        return {};
    }

    /** The bridge, listed as a source, and voicesend sending 1 kHz at 44.1 kHz in blocks of 441. */
    void startBridgeAndTone()
    {
        startBridge();
        ASSERT_FALSE (listedWithin ("voicebus-F", 5.0).empty());
        sender = spawnProcess ({ VT_VOICESEND, "--tone", "1000", "--rate", "44100", "--block", "441", "--channels", "1",
                                 "--bus", "F", "--seconds", "60", "--plugin", VT_VST3_BUNDLE });
        ASSERT_GT (sender, 0);
    }

    static void forceQuantum (int frames)
    {
        run ({ "pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string (frames) });
    }

    PrivateAudioEnvironment env;
    pid_t session = -1, bridge = -1, sender = -1;
    std::string usersStateBefore;
    const std::string log = "/tmp/vt_pwsrc_bridge_" + std::to_string (::getpid()) + ".log";
};

// With no JACK server, the bridge is a source by default: listed by name, with its description,
// mono at the graph's rate, and `voicebus status` says where the bus goes.
TEST_F (PipeWireSource, IsListedByNameAndDescriptionAndShownByStatus)
{
    startBridge();
    const auto listed = listedWithin ("voicebus-F", 5.0);
    ASSERT_FALSE (listed.empty()) << readFile (log);
    EXPECT_NE (listed.find ("float32le 1ch 48000Hz"), std::string::npos) << listed;

    const auto details = run ({ "pactl", "list", "sources" }).out;
    EXPECT_NE (details.find ("Name: voicebus-F"), std::string::npos);
    EXPECT_NE (details.find ("Description: Vellumtone bus F"), std::string::npos) << details;

    const auto status = run ({ VT_VOICEBUS, "status" }).out;
    const std::string bridged = "bridged to PipeWire source voicebus-F (\"Vellumtone bus F\")";
    EXPECT_NE (status.find ("bus F: " + bridged), std::string::npos) << status;
    EXPECT_EQ (linesWith (readFile (log), "bridging bus F to PipeWire source voicebus-F"), 1) << readFile (log);
    const auto bridgedOf = [] (char bus) {
        const auto object = nlohmann::json::parse (run ({ VT_VOICEBUS, "status", "--json" }).out, nullptr, false);
        return object.is_object() ? object["buses"][(size_t) (bus - 'A')]["bridges"] : nlohmann::json();
    };
    EXPECT_EQ (bridgedOf ('F'), nlohmann::json::array ({ bridged }));
    EXPECT_EQ (bridgedOf ('E'), nlohmann::json::array());

    stop (bridge, SIGINT);
    EXPECT_EQ (run ({ VT_VOICEBUS, "status" }).out.find ("bus F:"), std::string::npos) << "a bridge that ended is not shown";
    EXPECT_EQ (bridgedOf ('F'), nlohmann::json::array());
}

namespace
{
    /** Where a recording's tone starts (its first sample above 0.1). */
    size_t toneStart (const std::vector<float>& x, size_t count)
    {
        return (size_t) (std::find_if (x.begin(), x.begin() + (long) count, [] (float v) { return std::abs (v) > 0.1f; }) - x.begin());
    }

    /** A block that lands this much later than its length after the one before was held up:
        close to the 5 ms the bridge keeps for lateness at real-time priority, and above what
        this reader's own wake-ups add on a quiet stretch. (A whole quarter second of blocks a
        millisecond late is a sender that slipped, which the bridge splices: that is not
        excused.) */
    constexpr double heldUpSlack = 0.004;

    /** A recording of the source, `shift` samples behind ours (it heard every cycle the graph
        ran, from a later one on), with what others disturbed beside it: the cycles the graph
        skipped, as our recording shows them, and the stretches in which the sender's blocks
        landed late, as our reader on the bus shows them. */
    LiveJudge judgeOf (const std::vector<float>& samples, size_t count, const GraphRecorder& graph, const BusWatch& bus, long shift = 0)
    {
        const auto moved = [shift] (size_t i) { return (size_t) std::max (0L, (long) i - shift); };
        LiveJudge judge (samples, count);
        for (const size_t k : graph.skipped())
            judge.graphSeam (moved (k));
        for (const auto& [landedBefore, landedLate] : bus.heldUp (44100.0, heldUpSlack))
            judge.senderHeldUp ({ moved (graph.indexAt (landedBefore)), moved (graph.indexAt (landedLate)) });
        return judge;
    }
}

// What an application records: 1 kHz sent at 44.1 kHz by voicesend through the plug-in,
// recorded by parecord for 25 s. From 10 s on: no gap, half seconds at -80 dB THD+N or better
// in the median, the pitch within 20 ppm; and no click (no step between samples larger than the
// tone's own). Not judged: the cycles the graph itself skipped (its driver woke too late, and
// every node lost them, parecord too), which a recording of our own beside it shows, and the
// stretches in which the sender's blocks landed late (voicesend runs without real-time
// priority, and a busy machine holds it up for longer than the room the bridge keeps), which a
// reader of our own on the bus shows.
TEST_F (PipeWireSource, AnApplicationRecordsTheToneClean)
{
    ASSERT_NO_FATAL_FAILURE (startBridgeAndTone());
    const MachineLoad load (bridge);

    const std::string recording = env.runtime + "/recorded.raw";
    pid_t recorder = spawnProcess ({ "parecord", "-d", "voicebus-F", "--raw", "--format=float32le", "--channels=1", "--rate=48000", recording });
    ASSERT_GT (recorder, 0);
    GraphRecorder graph ("voicebus-F", 30.0);
    ASSERT_TRUE (graph.connected());
    BusWatch bus ('F');
    std::this_thread::sleep_for (25s);
    stop (recorder, SIGINT);

    std::vector<float> heard;
    {
        std::ifstream in (recording, std::ios::binary);
        for (float x = 0.0f; in.read (reinterpret_cast<char*> (&x), sizeof (x));)
            heard.push_back (x);
    }
    const size_t ours = graph.count.load(), ourStart = toneStart (graph.samples, ours), ourFrom = ourStart + 10 * 48000;
    ASSERT_GT (ours, ourFrom + 10 * 48000) << "our recording has " << ours << " samples";
    const size_t start = toneStart (heard, heard.size()), from = start + 10 * 48000;
    ASSERT_GT (heard.size(), from + 10 * 48000) << "parecord recorded " << heard.size() << " samples";

    // Both recordings hear every cycle the graph ran, from the same one on: parecord's sample j
    // is ours at the same distance from the tone's start.
    LiveRules samples;
    samples.clicks = true;
    LiveRules application;
    application.medianDb = -80.0;
    application.pitchPpm = 20.0;
    const auto ourVerdict = judgeOf (graph.samples, ours, graph, bus).judge (ourFrom, 0, samples);
    const auto theirVerdict = judgeOf (heard, heard.size(), graph, bus, (long) ourStart - (long) start).judge (from, 0, application);
    const double excused = std::max (ourVerdict.excusedShare, theirVerdict.excusedShare);

    std::printf ("parecord: %s\nours: %s\n%s\n", theirVerdict.describe().c_str(), ourVerdict.describe().c_str(), load.describe ("the bridge").c_str());
    if (const auto why = tooDisturbedToJudge (excused, load); ! why.empty())
        GTEST_SKIP() << why;
    expectNoFaults (theirVerdict);
    expectNoFaults (ourVerdict);
}

// The graph's quantum forced to 256 and back (as applications with other latencies coming and
// going do): no click, outside what the recording above leaves out too. A quantum that grows
// takes its growth at once (PipeWire runs the next cycle when the old quantum would have
// ended); the bridge makes that up with a spliced silence.
TEST_F (PipeWireSource, QuantumChangesAreClickFree)
{
    ASSERT_NO_FATAL_FAILURE (startBridgeAndTone());
    const MachineLoad load (bridge);
    GraphRecorder graph ("voicebus-F", 35.0);
    ASSERT_TRUE (graph.connected());
    BusWatch bus ('F');

    std::this_thread::sleep_for (10s);
    const size_t changedAt = graph.count.load();
    forceQuantum (256);
    std::this_thread::sleep_for (10s);
    forceQuantum (0);
    std::this_thread::sleep_for (10s);

    const size_t ours = graph.count.load();
    ASSERT_GT (ours, changedAt + 15 * 48000);
    LiveRules clicks;
    clicks.gaps = false;
    clicks.clicks = true;
    const auto verdict = judgeOf (graph.samples, ours, graph, bus).judge (changedAt, 0, clicks);
    std::printf ("quantum 256 and back: %s; %s; %s\n", verdict.describe().c_str(), load.describe ("the bridge").c_str(),
                 readFile (log).substr (readFile (log).rfind ("sender")).c_str());
    if (const auto why = tooDisturbedToJudge (verdict.excusedShare, load); ! why.empty())
        GTEST_SKIP() << why;
    expectNoFaults (verdict);
}

// The latency from a block landing on the bus to the source putting its first sample into the
// graph (the cycle that carries it, and where in it): clicks a second apart in silence, each the
// first sample of a block, sent by voicesend at 44.1 kHz in blocks of 441, found again in a
// recording of the source. What the bridge reports to the graph (its fill and the resampler's
// delay) is the age of every sample on the sender's timeline: a block lands when its last
// sample is due, so its first is a block older. Measured and reported agree within a
// millisecond. What the graph shows is what the bridge says in its --json status lines, within
// half a millisecond: the Latency of its port (pw-dump, and `pw-cli enum-params` on the node),
// which the graph carries on to the recorder's port, and its node's properties (pw-dump, and
// `pactl list sources`), which carry its figures. (pipewire-pulse 0.3.65 writes 0 for every
// source's own "Latency:" line.)
TEST_F (PipeWireSource, TheLatencyIsWhatItReports)
{
    const std::string clicks = env.runtime + "/clicks.wav";
    {
        vellumtone::WavWriter wav;
        ASSERT_TRUE (wav.open (clicks));
        std::vector<float> second (44100, 0.0f);
        for (int s = 0; s < 16; ++s)
        {
            second[0] = s >= 4 && s < 12 ? 0.9f : 0.0f;
            wav.write (second.data(), (std::uint32_t) second.size());
        }
        ASSERT_TRUE (wav.finish (44100.0));
    }

    startBridge ({ "--json" });
    ASSERT_FALSE (listedWithin ("voicebus-F", 5.0).empty());
    BusWatch bus ('F');
    GraphRecorder graph ("voicebus-F", 20.0);
    ASSERT_TRUE (graph.connected());
    std::this_thread::sleep_for (500ms);   // the watch reading before the first block
    sender = spawnProcess ({ VT_VOICESEND, "--input", clicks, "--block", "441", "--channels", "1", "--bus", "F", "--plugin", VT_VST3_BUNDLE });
    ASSERT_GT (sender, 0);
    std::this_thread::sleep_for (14s);   // the clicks end at 11 s of the file's 16, the sender still sending

    std::vector<double> latencies;
    const size_t recorded = graph.count.load();
    const auto landings = bus.clickLandings (441.0);
    for (size_t i = 0; i < recorded; ++i)
    {
        if (std::abs (graph.samples[i]) < 0.3f)
            continue;
        size_t peak = i;
        for (size_t k = i; k < std::min (recorded, i + 480); ++k)
            if (std::abs (graph.samples[k]) > std::abs (graph.samples[peak]))
                peak = k;
        // Its click: the one that landed within a fifth of a second before.
        double latency = NAN;
        for (const double landed : landings)
            if (const double l = graph.timeOf (peak) - landed; l > 0.0 && l < 0.2)
                latency = l;
        latencies.push_back (latency);
        i = peak + 24000;
    }

    // What the graph shows; then, a second and more later (the node's properties are renewed
    // once a second), what the bridge says.
    const auto shown = graphNow();
    const auto node = nodeNamed (shown, "voicebus-F"), recorder = nodeNamed (shown, "vt-recorder");
    ASSERT_TRUE (node.is_object() && recorder.is_object()) << shown.dump (1);
    const double portMs = portLatencyMs (shown, node["id"], "output"), recorderMs = portLatencyMs (shown, recorder["id"], "input");
    const double pwCliMs = pwCliLatencyMs (node["id"]);
    const auto pactlMs = pactlProperty ("voicebus-F", "voicebus.latency.ms");
    const auto& properties = node["info"]["props"];
    std::this_thread::sleep_for (1500ms);

    nlohmann::json said;
    const auto lines = jsonLines (readFile (log));
    for (const auto& l : lines)
    {
        ASSERT_TRUE (l.is_object() && (l["type"] == "status" || l["type"] == "event")) << "each line one JSON object:\n" << readFile (log);
        if (l["type"] == "status")
            said = l;
    }
    ASSERT_TRUE (said.is_object()) << readFile (log);
    EXPECT_NE (lines.front().value ("text", "").find ("bridging bus F to PipeWire source voicebus-F"), std::string::npos) << lines.front();
    const double saidMs = said["latency_ms"], reportedMs = portMs;

    std::printf ("latency of %zu clicks from landing on the bus to the source's output:", latencies.size());
    for (double l : latencies)
        std::printf (" %.2f", l * 1e3);
    std::printf (" ms; reported %.2f ms (the graph: our port; %.2f ms at the recorder's, %.2f ms by pw-cli, \"%s\" by pactl; the "
                 "bridge said %.2f ms), less the block's 10 ms\n",
                 reportedMs, recorderMs, pwCliMs, pactlMs.c_str(), saidMs);

    EXPECT_NEAR (portMs, saidMs, 0.5) << "the port's latency";
    EXPECT_NEAR (recorderMs, saidMs, 0.5) << "the graph carries it downstream";
    EXPECT_NEAR (pwCliMs, saidMs, 0.5) << "pw-cli";
    EXPECT_NEAR (std::atof (pactlMs.c_str()), saidMs, 0.5) << "pactl list sources: \"" << pactlMs << "\"";

    // The node carries every figure of the status line (renewed once a second: its counts are
    // no later than the line's).
    for (const auto& [name, value] : said.items())
    {
        if (name == "type" || name == "server")
            continue;
        std::string key = "voicebus." + name;
        std::replace (key.begin(), key.end(), '_', '.');
        ASSERT_TRUE (properties.contains (key)) << key << " in " << properties.dump (1);
        if (value.is_number_unsigned())
        {
            EXPECT_LE (properties[key].get<double>(), value.get<double>()) << key;
        }
    }
    EXPECT_NEAR (properties["voicebus.latency.ms"].get<double>(), saidMs, 0.5);
    EXPECT_EQ (properties["voicebus.output.rate"], 48000);
    EXPECT_EQ (properties["voicebus.sender.rate"], 44100);

    // Our reader's stamp of a landing is only ever late (its own wake-up), which reads as a
    // shorter latency: the longest measured is the truest, and none may exceed what is reported.
    ASSERT_GE (latencies.size(), 6u) << "the clicks came through";
    std::vector<double> measured;
    std::copy_if (latencies.begin(), latencies.end(), std::back_inserter (measured), [] (double l) { return std::isfinite (l); });
    ASSERT_GE (measured.size(), 4u) << "clicks whose block was seen landing on its own";
    const double longest = *std::max_element (measured.begin(), measured.end());
    EXPECT_NEAR (longest * 1e3, reportedMs - 10.0, 1.0);
    for (double l : measured)
        EXPECT_LE (l * 1e3, reportedMs - 10.0 + 1.0) << "a click later than the latency reported";
}

// The server restarts (an update restarts all three): the bridge says so once, waits, and the
// source is back by itself.
TEST_F (PipeWireSource, ComesBackAfterTheServerRestarts)
{
    startBridge();
    ASSERT_FALSE (listedWithin ("voicebus-F", 5.0).empty());

    stopSession();
    std::this_thread::sleep_for (1s);
    ASSERT_EQ (::waitpid (bridge, nullptr, WNOHANG), 0) << "the bridge waits for the server";
    startSession();

    EXPECT_FALSE (listedWithin ("voicebus-F", 10.0).empty()) << readFile (log);
    EXPECT_EQ (linesWith (readFile (log), "the PipeWire server went away; waiting for it to come back"), 1) << readFile (log);
    EXPECT_EQ (linesWith (readFile (log), "bridging bus F to PipeWire source voicebus-F"), 2);
}

// The systemd unit's command, as the unit runs it for bus F: the source is there.
TEST_F (PipeWireSource, TheSystemdUnitsCommandMakesTheSource)
{
    std::string command;
    {
        std::ifstream unit (VT_SYSTEMD_UNIT);
        for (std::string line; std::getline (unit, line) && command.empty();)
            if (line.rfind ("ExecStart=", 0) == 0)
                command = line.substr (10);
    }
    ASSERT_FALSE (command.empty()) << "the unit has an ExecStart line";

    std::vector<std::string> words;
    std::istringstream split (command);
    for (std::string w; split >> w;)
        words.push_back (w == "%i" ? "F" : w);
    words[0] = VT_VOICEBUS;   // as installed it names the installed voicebus

    bridge = spawnProcess (words, "/dev/null", log.c_str());
    ASSERT_GT (bridge, 0);
    EXPECT_FALSE (listedWithin ("voicebus-F", 5.0).empty()) << command;
}

// No server at all: one line saying so, and status 1, whichever backend is asked for; with
// --json, that line is a JSON event too.
struct NoServerCase { const char* name; std::vector<std::string> options; const char* says; };

class PipeWireSourceWithoutServer : public ::testing::TestWithParam<NoServerCase> {};

TEST_P (PipeWireSourceWithoutServer, SaysSoInOneLineAndExitsWithStatus1)
{
    PrivateAudioEnvironment env;
    std::vector<std::string> args { VT_VOICEBUS, "bridge", "F" };
    args.insert (args.end(), GetParam().options.begin(), GetParam().options.end());
    const auto r = run (args);

    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (linesWith (r.err, ""), 1) << r.err;
    EXPECT_NE (r.err.find (GetParam().says), std::string::npos) << r.err;
    if (std::find (args.begin(), args.end(), "--json") != args.end())
    {
        const auto lines = jsonLines (r.err);
        ASSERT_EQ (lines.size(), 1u);
        EXPECT_EQ (lines[0].value ("type", ""), "event") << r.err;
        EXPECT_EQ (lines[0].value ("text", "").find (GetParam().says), 0u) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, PipeWireSourceWithoutServer, ::testing::Values (
    NoServerCase { "byDefault", {}, "no JACK or PipeWire server is running" },
    NoServerCase { "pipewire", { "--pipewire" }, "no PipeWire server is running" },
    NoServerCase { "jack", { "--jack" }, "no JACK server is running" },
    NoServerCase { "json", { "--pipewire", "--json" }, "no PipeWire server is running" }),
    [] (const auto& tested) { return std::string (tested.param.name); });
