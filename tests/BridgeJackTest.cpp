// `voicebus bridge` against a real JACK server: jackd with its dummy backend, on a server name
// of this test's own, started and stopped here; a sender paced by a clock that may run fast or
// slow writes a tone onto a bus; the bridge runs as users run it; a capture client records what
// reaches JACK. Everything happens in a /dev/shm of the test's own (see PrivateShmMain.cpp).

#include "MachineLoad.h"
#include "SineFit.h"
#include "Spawn.h"
#include "TestBuses.h"
#include "voicebus/VoiceBus.h"
#include "voicebus/VoiceBusMapping.h"

#include <jack/jack.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <mutex>
#include <map>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;
using namespace std::chrono_literals;

namespace
{
    const std::string serverName = "vt_bridge_test_" + std::to_string (::getpid());

    pid_t spawn (std::vector<std::string> args, const std::string& errorOutput)
    {
        return spawnProcess (std::move (args), "/dev/null", errorOutput.c_str());
    }

    /** Puts the calling thread at SCHED_FIFO priority; false where the machine does not allow it. */
    bool makeThisThreadRealtime (int priority)
    {
        sched_param p {};
        p.sched_priority = priority;
        return ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &p) == 0;
    }

    /** Whether this process may run threads at real-time priority. */
    bool realtimeAllowed()
    {
        bool allowed = false;
        std::thread ([&allowed] { allowed = makeThisThreadRealtime (1); }).join();
        return allowed;
    }

    void stop (pid_t pid, int signal = SIGTERM)
    {
        if (pid > 0)
        {
            ::kill (pid, signal);
            ::waitpid (pid, nullptr, 0);
        }
    }

    /** A JACK client with one input port that records into memory it allocated beforehand. */
    struct Capture
    {
        explicit Capture (double seconds) : samples ((size_t) (seconds * 48000.0) + 48000)
        {
            client = jack_client_open ("vt_capture", JackNoStartServer, nullptr);
            if (client == nullptr)
                return;
            port = jack_port_register (client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            jack_set_process_callback (client, [] (jack_nframes_t n, void* arg) {
                auto& c = *static_cast<Capture*> (arg);
                const auto* in = static_cast<const float*> (jack_port_get_buffer (c.port, n));
                const size_t at = c.count.load (std::memory_order_relaxed);

                // A graph that skipped cycles (PipeWire does while it changes its quantum)
                // leaves a seam in what was captured, whatever the bridge did: noted.
                const jack_nframes_t frame = jack_last_frame_time (c.client);
                if (c.framesSeen && frame != c.nextFrame)
                {
                    const auto k = c.frameJumps.load (std::memory_order_relaxed);
                    if (k < c.frameJumpMarks.size())
                    {
                        c.frameJumpMarks[k].store (at, std::memory_order_relaxed);
                        c.frameJumps.store (k + 1, std::memory_order_release);
                    }
                }
                c.nextFrame = frame + n;
                c.framesSeen = true;
                const size_t k = std::min<size_t> (n, c.samples.size() - at);
                std::copy (in, in + k, c.samples.begin() + (long) at);
                c.count.store (at + k, std::memory_order_release);
                return 0;
            }, this);
            // An xrun may leave a seam in what was captured, whoever caused it: where the
            // capture stood is noted (on JACK's notification thread, not the process one).
            jack_set_xrun_callback (client, [] (void* arg) {
                auto& c = *static_cast<Capture*> (arg);
                const std::lock_guard<std::mutex> lock (c.marksLock);
                c.xrunMarks.push_back (c.count.load (std::memory_order_acquire));
                return 0;
            }, this);
            jack_activate (client);
        }

        ~Capture()
        {
            if (client != nullptr)
                jack_client_close (client);
        }

        /** The last `seconds` recorded so far. */
        std::vector<float> last (double seconds) const
        {
            const size_t end = count.load (std::memory_order_acquire), n = std::min (end, (size_t) (seconds * 48000.0));
            return { samples.begin() + (long) (end - n), samples.begin() + (long) end };
        }

        // A seam may lie from a tenth of a second before an xrun to two seconds after it (the
        // bridge skips what a re-anchored device lost once the next quarter second shows it, and
        // its loop settles), or at either end of a gap in the tone (an underrun: the bridge
        // plays silence, never old audio, while it fills up again), or somewhere in a stretch
        // in which the bridge's live line counted an underrun or a skip, or in which the sender
        // itself was held up.
        static constexpr size_t seamBefore = 4800, seamAfter = 96000;

        struct Seam { size_t from, to; };

        /** Where the xruns were noted, where gaps in the tone begin and end, and the stretches
            with counted events, from `from` on, by where they begin. */
        std::vector<Seam> seams (size_t from, size_t end) const
        {
            std::vector<Seam> found = othersSeams();
            {
                const std::lock_guard<std::mutex> lock (marksLock);
                found.insert (found.end(), eventSpans.begin(), eventSpans.end());
            }

            // A tone of 0.5 never holds exact zeros for a millisecond: such a run is a gap. (A
            // refill can end within a millisecond of the period that ran dry, so this alone
            // is not enough: the counted events above catch those.)
            for (size_t i = from > seamAfter ? from - seamAfter : 0, zeros = 0; i < end; ++i)
            {
                if (samples[i] == 0.0f)
                {
                    if (++zeros == 48)
                        found.push_back ({ i, i });
                }
                else
                {
                    if (zeros >= 48)
                        found.push_back ({ i, i });
                    zeros = 0;
                }
            }

            std::sort (found.begin(), found.end(), [] (const Seam& x, const Seam& y) { return x.from < y.from; });
            return found;
        }

        /** The seams that others made: the server's xruns, the graph's skipped cycles, the
            stretches in which the sender was held up. */
        std::vector<Seam> othersSeams() const
        {
            const std::lock_guard<std::mutex> lock (marksLock);
            std::vector<Seam> found (heldUpSpans);
            for (const size_t m : xrunMarks)
                found.push_back ({ m, m });
            for (size_t k = 0; k < frameJumps.load (std::memory_order_acquire); ++k)
                found.push_back ({ frameJumpMarks[k].load (std::memory_order_relaxed), frameJumpMarks[k].load (std::memory_order_relaxed) });
            return found;
        }

        static bool touches (const Seam& s, size_t a, size_t b) { return s.to + seamAfter > a && s.from < b + seamBefore; }

        static bool clearOf (const std::vector<Seam>& seams, size_t a, size_t b)
        {
            return std::none_of (seams.begin(), seams.end(), [&] (const Seam& s) { return touches (s, a, b); });
        }

        /** The bridge's live line counted an underrun or a skip since `since` (a capture
            position): it happened in between. */
        void noteEvent (size_t since)
        {
            const std::lock_guard<std::mutex> lock (marksLock);
            eventSpans.push_back ({ since, count.load (std::memory_order_acquire) });
        }

        /** The sender's thread was held up since `since` (a capture position). */
        void noteSenderHeldUp (size_t since)
        {
            const std::lock_guard<std::mutex> lock (marksLock);
            heldUpSpans.push_back ({ since, count.load (std::memory_order_acquire) });
        }

        std::vector<Seam> senderHeldUp() const
        {
            const std::lock_guard<std::mutex> lock (marksLock);
            return heldUpSpans;
        }

        /** The latest `seconds` recorded that lie clear of any seam, or nothing if there are
            none such within the last `within` seconds. */
        std::vector<float> lastClean (double seconds, double within) const
        {
            const auto length = (size_t) (seconds * 48000.0);
            size_t end = count.load (std::memory_order_acquire);
            const size_t earliest = end > (size_t) (within * 48000.0) ? end - (size_t) (within * 48000.0) : 0;
            const auto found = seams (earliest, end);

            while (end >= earliest + length)
            {
                const auto seam = std::find_if (found.rbegin(), found.rend(), [&] (const Seam& s) { return touches (s, end - length, end); });

                if (seam == found.rend())
                    return { samples.begin() + (long) (end - length), samples.begin() + (long) end };

                end = seam->from > seamBefore ? seam->from - seamBefore : 0;
            }

            return {};
        }

        /** The share of what was recorded from `fromSeconds` on that lies near a seam others
            made. */
        double excusedShare (double fromSeconds) const
        {
            const size_t end = count.load (std::memory_order_acquire), from = (size_t) (fromSeconds * 48000.0);
            const auto found = othersSeams();
            size_t near = 0, all = 0;
            for (size_t i = from; i < end; i += 48, ++all)
                near += clearOf (found, i, i + 1) ? 0u : 1u;
            return all > 0 ? (double) near / (double) all : 1.0;
        }

        /** Every half second from `fromSeconds` on that lies clear of any seam (a quarter
            second apart), fitted. */
        WindowScan cleanWindows (double fromSeconds, double guess) const
        {
            const size_t end = count.load (std::memory_order_acquire), from = (size_t) (fromSeconds * 48000.0);
            const auto found = seams (from, end);
            return scanWindows (samples, guess, from, end, 24000, 12000, [&] (size_t a, size_t b) { return clearOf (found, a, b); });
        }

        jack_client_t* client = nullptr;
        jack_port_t* port = nullptr;
        std::vector<float> samples;
        std::atomic<size_t> count { 0 };
        mutable std::mutex marksLock;
        std::vector<size_t> xrunMarks;
        std::vector<Seam> eventSpans, heldUpSpans;
        std::array<std::atomic<size_t>, 1024> frameJumpMarks {};   // the process callback's, lock-free
        std::atomic<size_t> frameJumps { 0 };
        jack_nframes_t nextFrame = 0;
        bool framesSeen = false;
    };

    /** A sender on its own thread: a 1 kHz tone in blocks of 512 (or another size, changed on
        the fly), paced by a clock running ppm fast or slow, with 0-2 ms of scheduling jitter
        (or as given).
        It can pause. Given a capture to tell, it notes there every stretch in which its own
        thread was held up (woke 3 ms or more after a block was due, more than the bridge's
        5 ms of room on a real-time server less its own wake-up's jitter): a bridge fed that
        late may run dry, and that is the sender's doing, not the bridge's. */
    struct PacedSender
    {
        /** realtime: the sending thread runs at SCHED_FIFO priority, as a DAW's audio thread does. */
        PacedSender (const std::string& prefix, double rate, double ppm, std::uint32_t firstBlock = 512, double jitterSeconds = 0.002,
                     bool realtime = false)
            : bus (prefix), block (firstBlock), thread ([this, rate, ppm, jitterSeconds, realtime] {
                  if (realtime)
                      makeThisThreadRealtime (20);
                  bus.open (5);
                  std::vector<float> x (4096);
                  std::uint64_t sent = 0;
                  const auto start = std::chrono::steady_clock::now();
                  unsigned seed = 3;

                  while (! done.load())
                  {
                      const std::uint32_t n = block.load();
                      seed = seed * 1103515245u + 12345u;
                      const double jitter = (double) (seed >> 16 & 0x7fff) / 32768.0 * jitterSeconds;
                      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                                                   std::chrono::duration<double> ((double) (sent + n) / (rate * (1.0 + ppm * 1e-6)) + jitter));
                      std::this_thread::sleep_until (due);
                      // Held up from when it was due (and a tenth of a second before that) to now.
                      if (const auto late = std::chrono::steady_clock::now() - due; late > 3ms)
                          if (Capture* c = heldUpWatch.load(); c != nullptr)
                          {
                              const size_t at = c->count.load (std::memory_order_acquire);
                              const auto back = (size_t) (std::chrono::duration<double> (late).count() * 48000.0) + 4800;
                              c->noteSenderHeldUp (at > back ? at - back : 0);
                          }
                      for (std::uint32_t i = 0; i < n; ++i)
                          x[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) (sent + i) / rate));
                      sent += n;

                      if (! paused.load())
                          bus.writeBlock (x.data(), (int) n, rate);
                  }
              })
        {
        }

        ~PacedSender()
        {
            done = true;
            thread.join();
        }

        VoiceBus bus;
        std::atomic<bool> done { false }, paused { false };
        std::atomic<std::uint32_t> block;   // samples per block, from the next block on
        std::atomic<Capture*> heldUpWatch { nullptr };
        std::thread thread;
    };

    /** The last live line the bridge printed. */
    std::string lastLine (const std::string& path)
    {
        std::ifstream in (path);
        std::string line, last;
        while (std::getline (in, line))
            if (line.rfind ("sender", 0) == 0)
                last = line;
        return last;
    }

    double field (const std::string& line, const std::string& name)
    {
        const auto at = line.find (name);
        return at == std::string::npos ? NAN : std::atof (line.c_str() + at + name.size());
    }

    /** Reads the bridge's live line ten times a second and tells the capture about every
        underrun and skip it counts, with the stretch in which it happened: since the line
        before the one that first showed it (lines come once a second), and a little more. */
    struct EventWatch
    {
        EventWatch (Capture& c, std::string logPath)
            : capture (c), path (std::move (logPath)), thread ([this] {
                  std::string shown;
                  double counted = 0.0;
                  size_t previousLineAt = 0, lineAt = 0;

                  while (! done.load())
                  {
                      std::this_thread::sleep_for (100ms);
                      const auto line = lastLine (path);
                      if (line.empty() || line == shown)
                          continue;

                      previousLineAt = lineAt;
                      lineAt = capture.count.load (std::memory_order_acquire);
                      shown = line;

                      const double events = field (line, "underruns ") + field (line, "skips ") + field (line, "inserts ");
                      if (events > counted)
                          capture.noteEvent (previousLineAt > 7200 ? previousLineAt - 7200 : 0);
                      counted = std::max (counted, events);
                  }
              })
        {
        }

        ~EventWatch()
        {
            done = true;
            thread.join();
        }

        Capture& capture;
        const std::string path;
        std::atomic<bool> done { false };
        std::thread thread;
    };

    /** A 1 kHz sender started at capture position startedAt, on a quiet machine: every half
        second from 3 s on must be clean to -80 dB, and the bridge must leave no gap, underrun
        or splice there. Half seconds near what others disturbed (the server's xruns, a sender
        held up) are left out, as are the splices a re-anchored device forces; a recording
        mostly disturbed says nothing of the bridge. Returns why the case cannot be judged, or
        nothing. */
    std::string judgeCleanFromThreeSeconds (const Capture& capture, size_t startedAt, const vellumtone::test::MachineLoad& load,
                                            const std::string& what, const std::string& line)
    {
        const size_t from = startedAt + 3 * 48000, end = capture.count.load (std::memory_order_acquire);
        const auto others = capture.othersSeams();
        const auto judged = scanWindows (capture.samples, 1000.0 / 48000.0, from, end, 24000, 24000,
                                         [&] (size_t a, size_t b) { return Capture::clearOf (others, a, b); });
        const double excused = capture.excusedShare ((double) from / 48000.0);
        std::printf ("%s, from 3 s after the sender started: %d clean half seconds, worst %.1f dB at %.2f s (%.0f %% near what others "
                     "disturbed); %s\n",
                     what.c_str(), judged.windows, judged.worst.thdPlusNoiseDb(), (double) (judged.worstAt - startedAt) / 48000.0,
                     100.0 * excused, line.c_str());

        if (auto why = vellumtone::test::tooDisturbedToJudge (excused, load); ! why.empty())
            return why;

        EXPECT_GE (judged.windows, 8);
        EXPECT_LT (judged.worst.thdPlusNoiseDb(), -80.0);
        for (const auto& seam : capture.seams (from, end))
            EXPECT_FALSE (Capture::touches (seam, from, end) && Capture::clearOf (others, seam.from, seam.to))
                << "a gap, underrun or splice of the bridge's own at " << ((double) seam.from - (double) startedAt) / 48000.0 << " s";
        return {};
    }

    /** CPU seconds (user and system) the process has used so far. */
    double cpuSecondsOf (pid_t pid)
    {
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string word;
        double ticks = 0.0;
        for (int i = 1; i <= 15 && stat >> word; ++i)
            if (i == 14 || i == 15)
                ticks += std::atof (word.c_str());
        return ticks / (double) ::sysconf (_SC_CLK_TCK);
    }

    /** How many lines of the file contain `text`. */
    int linesWith (const std::string& path, const std::string& text)
    {
        std::ifstream in (path);
        std::string line;
        int n = 0;
        while (std::getline (in, line))
            n += line.find (text) != std::string::npos ? 1 : 0;
        return n;
    }

    /** Waits up to `seconds` for port `from` to be connected to `to`. */
    bool connectedWithin (jack_client_t* client, const char* from, const char* to, double seconds)
    {
        for (int i = 0; i < (int) (seconds * 20.0); ++i)
        {
            if (auto* port = jack_port_by_name (client, from); port != nullptr && jack_port_connected_to (port, to))
                return true;
            std::this_thread::sleep_for (50ms);
        }
        return false;
    }

    /** A runtime folder of the test's own, made the one the programs it starts use (where the
        bridge claims its bus and tells what it does, and PipeWire's socket lies), never the
        user's. Empty if none could be made. */
    std::string ownRuntimeFolder (const char* prefix)
    {
        std::string folder = std::string ("/tmp/") + prefix + "_XXXXXX";
        if (::mkdtemp (folder.data()) == nullptr)
            return {};
        ::setenv ("XDG_RUNTIME_DIR", folder.c_str(), 1);
        ::unsetenv ("PIPEWIRE_REMOTE");
        ::unsetenv ("PIPEWIRE_RUNTIME_DIR");
        return folder;
    }

    /** Waits up to five seconds for a server to take a client; false if none does. */
    bool serverAnswers()
    {
        for (int i = 0; i < 100; ++i)
        {
            if (auto* probe = jack_client_open ("vt_probe", JackNoStartServer, nullptr))
            {
                jack_client_close (probe);
                return true;
            }
            std::this_thread::sleep_for (50ms);
        }
        return false;
    }
}

class BridgeOnJack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runtime = ownRuntimeFolder ("vt_jack_runtime");
        ASSERT_FALSE (runtime.empty());
        ::setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        jack_set_error_function ([] (const char*) {});
        jack_set_info_function ([] (const char*) {});
        startServer();
    }

    void TearDown() override
    {
        stop (bridge, SIGINT);
        stop (jackd);
        std::system (("rm -rf " + runtime).c_str());
    }

    // The suite's server runs without real-time priority, as a test machine may not grant it
    // (and the bridge must cope with one that does not); a user's jackd runs real-time.
    void startServer (bool realtime = false)
    {
        jackd = spawn ({ "jackd", "-n", serverName, realtime ? "--realtime" : "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256" },
                       "/dev/null");
        ASSERT_GT (jackd, 0) << "jackd (Debian's jackd2) is needed";
        ASSERT_TRUE (serverAnswers()) << "jackd did not come up";
    }

    /** For the figures of a quiet machine: the server again, at real-time priority, as users
        run it. False where this machine does not allow that. */
    bool restartRealtime()
    {
        if (! realtimeAllowed())
            return false;

        stop (jackd);
        startServer (true);
        return jackd > 0;
    }

    void startBridge()
    {
        bridge = spawn ({ VT_VOICEBUS, "bridge", "F", "--connect", "vt_capture:in", "--status-every", "1" }, log);
        ASSERT_GT (bridge, 0);
    }

    std::string runtime;
    ScopedBusNames unused;   // the bridge reads the real name, in this test's own /dev/shm
    pid_t jackd = -1, bridge = -1;
    const std::string log = "/tmp/vt_bridge_" + std::to_string (::getpid()) + ".log";
};

struct ToneCase { const char* name; double rate, ppm, seconds; };

class BridgeTone : public BridgeOnJack, public ::testing::WithParamInterface<ToneCase> {};

TEST_P (BridgeTone, ArrivesAtItsFrequencyCleanWithTheFillHeld)
{
    const auto c = GetParam();
    Capture capture (c.seconds + 5.0);
    ASSERT_NE (capture.client, nullptr);
    PacedSender sender ("VellumtoneVoiceBus_", c.rate, c.ppm);
    startBridge();
    const vellumtone::test::MachineLoad load (bridge);
    EventWatch watch (capture, log);

    // Lock, then watch: the fill within 1 ms of where it settled, and no underrun from then on.
    // The dummy backend runs without real-time priority here, and an xrun can stall every
    // thread of the machine: the bridge skips what the output missed and goes on, but the
    // seconds around one (and the two after) are left out of the fill check, the tone is
    // taken from a stretch clear of them, and an underrun only counts when no xrun came. Where
    // a quarter or more of the recording from 20 s on lies near xruns, the case is skipped.
    std::this_thread::sleep_for (10s);
    const auto locked = lastLine (log);
    double lowest = 1e9, highest = -1e9, xrunsBefore = field (locked, "xruns ");
    int quietSeconds = 0, sinceXrun = 3;

    for (double t = 10.0; t < c.seconds; t += 1.0)
    {
        std::this_thread::sleep_for (1s);
        const auto line = lastLine (log);
        const double xruns = field (line, "xruns ");
        sinceXrun = xruns == xrunsBefore ? sinceXrun + 1 : 0;

        if (sinceXrun > 2)
        {
            lowest = std::min (lowest, field (line, "fill "));
            highest = std::max (highest, field (line, "fill "));
            ++quietSeconds;
        }

        xrunsBefore = xruns;
    }

    const auto end = lastLine (log);
    const auto clean = capture.lastClean (0.5, c.seconds - 10.0);
    ASSERT_FALSE (clean.empty()) << "no half second after lock was clear of xruns";
    const auto fit = fitSine (clean, 1000.0 * (1.0 + c.ppm * 1e-6) / 48000.0);
    // Not just the latest: every clean half second from 20 s on (the loop has narrowed by then),
    // so a ratio that bends too fast anywhere is caught.
    const auto judged = capture.cleanWindows (20.0, 1000.0 * (1.0 + c.ppm * 1e-6) / 48000.0);
    const double xruns = field (end, "xruns ") - field (locked, "xruns "), excused = capture.excusedShare (20.0);
    std::printf ("%s: %s\n  fill %.2f..%.2f ms over %d s without xruns, tone %.4f Hz, THD+N %.1f dB (worst of %d clean half seconds from 20 s "
                 "%.1f dB, at %.2f s), %g xruns (%.0f %% of the recording from 20 s near one); %s\n",
                 c.name, end.c_str(), lowest, highest, quietSeconds, fit.frequency * 48000.0, fit.thdPlusNoiseDb(), judged.windows,
                 judged.worst.thdPlusNoiseDb(), (double) judged.worstAt / 48000.0, xruns, 100.0 * excused, load.describe ("the bridge").c_str());

    if (const auto why = vellumtone::test::tooDisturbedToJudge (excused, load); ! why.empty())
        GTEST_SKIP() << why;

    // The pitch, to 20 ppm, xruns or not: the loop goes on alone only once the clock fits are
    // good to 11 ppm, and walks off what they left.
    EXPECT_NEAR (fit.frequency * 48000.0, 1000.0 * (1.0 + c.ppm * 1e-6), 0.02);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.01);
    EXPECT_LT (fit.thdPlusNoiseDb(), -90.0);
    EXPECT_LT (judged.worst.thdPlusNoiseDb(), -90.0) << "at " << (double) judged.worstAt / 48000.0 << " s";
    EXPECT_LE (highest - lowest, 2.0) << "fill held within +-1 ms";
    if (xruns == 0)
    {
        EXPECT_EQ (field (end, "underruns "), field (locked, "underruns ")) << locked << "\n" << end;
    }
    EXPECT_NEAR (field (end, "drift "), c.ppm, 10.0);
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeTone, ::testing::Values (
    ToneCase { "48kHz", 48000.0, 0.0, 45.0 },
    ToneCase { "44k1", 44100.0, 0.0, 45.0 },
    ToneCase { "fast500ppm", 48000.0, 500.0, 60.0 },
    ToneCase { "slow500ppm", 48000.0, -500.0, 60.0 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

TEST_F (BridgeOnJack, SenderStopsThenSilenceThenLocksAgainWithinTwoSeconds)
{
    Capture capture (30.0);
    ASSERT_NE (capture.client, nullptr);
    PacedSender sender ("VellumtoneVoiceBus_", 48000.0, 200.0);
    startBridge();
    std::this_thread::sleep_for (8s);

    sender.paused = true;
    std::this_thread::sleep_for (3s);
    const auto stopped = capture.last (2.0);
    EXPECT_TRUE (std::all_of (stopped.begin(), stopped.end(), [] (float x) { return x == 0.0f; })) << "silence, never a repeated buffer";

    sender.paused = false;
    std::this_thread::sleep_for (2s);
    const auto fit = fitSine (capture.last (0.25), 1000.0 * (1.0 + 200e-6) / 48000.0);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.02) << "the tone is back within 2 s";
    EXPECT_NEAR (fit.frequency * 48000.0, 1000.2, 2.0) << "at about the sender's rate, while the loop settles the fill";
}

// What the host or the server may change under a running bridge: the sender's block size and
// JACK's period (the target fill follows, reached by one spliced jump; the clocks are kept).
struct ChangeCase { const char* name; std::uint32_t newBlock; jack_nframes_t newPeriod; };

class BridgeChange : public BridgeOnJack, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P (BridgeChange, IsTakenUpAndTheToneComesBackClean)
{
    const auto c = GetParam();
    Capture capture (40.0);
    ASSERT_NE (capture.client, nullptr);
    PacedSender sender ("VellumtoneVoiceBus_", 48000.0, 0.0);
    startBridge();
    EventWatch watch (capture, log);
    std::this_thread::sleep_for (8s);
    const auto before = lastLine (log);

    if (c.newBlock != 0)
        sender.block = c.newBlock;
    if (c.newPeriod != 0)
    {
        ASSERT_EQ (jack_set_buffer_size (capture.client, c.newPeriod), 0);
    }

    // Judged on the latest half second clear of xruns from 2 s after the change on (twelve
    // seconds of them: with an xrun every few seconds, eight once held none).
    std::this_thread::sleep_for (14s);
    const auto after = lastLine (log);
    const auto clean = capture.lastClean (0.5, 12.0);
    ASSERT_FALSE (clean.empty()) << "no half second after the change was clear of xruns";
    const auto fit = fitSine (clean, 1000.0 / 48000.0);
    std::printf ("%s\nbefore: %s\nafter:  %s\ntone %.4f Hz, THD+N %.1f dB\n", c.name, before.c_str(), after.c_str(),
                 fit.frequency * 48000.0, fit.thdPlusNoiseDb());

    // The default target: a sender block, a JACK period and 15 ms of room (the server runs
    // without real-time priority here, so the bridge's feeding thread has none either).
    const double block = c.newBlock != 0 ? c.newBlock : 512, period = c.newPeriod != 0 ? c.newPeriod : 256;
    EXPECT_NEAR (field (after, "fill "), (block + period) / 48.0 + 15.0, 1.0);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.01);
    // The clocks were kept: the tone is on pitch and clean again.
    EXPECT_NEAR (fit.frequency * 48000.0, 1000.0, 0.02);
    EXPECT_LT (fit.thdPlusNoiseDb(), -80.0);
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeChange, ::testing::Values (
    ChangeCase { "senderBlock128", 128, 0 },
    ChangeCase { "senderBlock2048", 2048, 0 },
    ChangeCase { "jackPeriod1024", 0, 1024 }),
    [] (const auto& testParam) { return std::string (testParam.param.name); });

// Ten minutes of a sender 500 ppm fast, for the figures of a quiet machine (run by hand: it is
// DISABLED_ for CI): the server and the sender at real-time priority where the machine allows
// it, as users run them. The correction's error against the true one (from the drift shown,
// once a second), when it came within 5 ppm for good, its error at 1, 3 and 10 minutes, the
// fill's spread from 20 s, every clean half second from 20 s, and the bridge's CPU time per
// JACK period.
TEST_F (BridgeOnJack, DISABLED_TenMinutesOfFigures)
{
    const double ppm = 500.0, seconds = 600.0;
    const bool realtime = restartRealtime();
    Capture capture (seconds + 5.0);
    PacedSender sender ("VellumtoneVoiceBus_", 48000.0, ppm, 512, 0.002, realtime);
    startBridge();
    EventWatch watch (capture, log);
    std::vector<std::string> lines;
    for (double t = 0.0; t < seconds; t += 1.0)
    {
        std::this_thread::sleep_for (1s);
        lines.push_back (lastLine (log));
    }
    const double cpu = cpuSecondsOf (bridge);

    const auto errorAt = [&] (size_t second) { return field (lines[second - 1], "drift ") - ppm; };
    size_t within5 = lines.size();
    while (within5 > 0 && std::abs (errorAt (within5)) < 5.0)
        --within5;

    double lowest = 1e9, highest = -1e9, worstFrom3min = 0.0;
    for (size_t i = 20; i <= lines.size(); ++i)
    {
        lowest = std::min (lowest, field (lines[i - 1], "fill "));
        highest = std::max (highest, field (lines[i - 1], "fill "));
        if (i >= 180)
            worstFrom3min = std::max (worstFrom3min, std::abs (errorAt (i)));
    }

    const auto fit = fitSine (capture.lastClean (0.5, 9.0), 1000.0 * (1.0 + ppm * 1e-6) / 48000.0);
    std::printf ("%.0f s, sender %+.0f ppm, %s: %s\n  correction within 5 ppm for good from %zu s; its error %+.2f ppm at 60 s, "
                 "%+.2f ppm at 3 min, %+.2f ppm at 10 min, at most %.2f ppm from 3 min; fill %.2f..%.2f ms from 20 s; THD+N at the "
                 "end %.1f dB; CPU %.3f s = %.2f us per %d-frame period\n",
                 seconds, ppm, realtime ? "server and sender at real-time priority" : "no real-time priority allowed here",
                 lines.back().c_str(), within5 + 1, errorAt (60), errorAt (180), errorAt (lines.size()), worstFrom3min, lowest, highest,
                 fit.thdPlusNoiseDb(), cpu, cpu * 1e6 / (seconds * 48000.0 / 256.0), 256);
    const auto judged = capture.cleanWindows (20.0, 1000.0 * (1.0 + ppm * 1e-6) / 48000.0);
    std::printf ("  every clean half second from 20 s: %d judged, worst %.1f dB at %.2f s, %d at -90 dB or worse\n", judged.windows,
                 judged.worst.thdPlusNoiseDb(), (double) judged.worstAt / 48000.0, judged.over90);
    for (size_t i = 9; i < lines.size(); i += 10)
        std::printf ("  %3zu s  %s\n", i + 1, lines[i].c_str());
    EXPECT_NEAR (field (lines.back(), "drift "), ppm, 10.0);
}

// Xruns, made on purpose: the bridge is frozen for 30 ms (SIGSTOP) five times, so its periods
// come late and JACK moves its frame count and timeline on. The clock measurement must come
// through unharmed and the fill and tone be back two seconds later. A freeze of the whole
// process also stops the thread that feeds the buffer, which may wake after the audio thread
// and find it dry: up to one refill per freeze is allowed for that.
TEST_F (BridgeOnJack, XrunsLeaveTheClockAndTheFillAlone)
{
    Capture capture (50.0);
    ASSERT_NE (capture.client, nullptr);
    PacedSender sender ("VellumtoneVoiceBus_", 48000.0, 300.0);
    startBridge();
    EventWatch watch (capture, log);
    std::this_thread::sleep_for (12s);
    const auto before = lastLine (log);

    for (int i = 0; i < 5; ++i)
    {
        ::kill (bridge, SIGSTOP);
        std::this_thread::sleep_for (30ms);
        ::kill (bridge, SIGCONT);
        std::this_thread::sleep_for (2s);
    }

    // The stream then runs on for 14 s. The sender's clock is measured over half a minute of
    // arrivals (26 s in, under load, it was still 10 ppm short), so the drift shown is judged
    // at the end, 36 s in. The tone is judged on the latest half second clear of every xrun,
    // the server's own ones too: without real-time priority a busy machine has one every few
    // seconds, and each leaves two seconds out.
    std::this_thread::sleep_for (14s);
    const auto after = lastLine (log);
    const auto clean = capture.lastClean (0.5, 14.0);
    ASSERT_FALSE (clean.empty()) << "no half second after the last freeze was clear of xruns";
    const auto fit = fitSine (clean, 1000.0 * (1.0 + 300e-6) / 48000.0);
    std::printf ("before: %s\nafter:  %s\nTHD+N after the last xrun %.1f dB\n", before.c_str(), after.c_str(), fit.thdPlusNoiseDb());

    EXPECT_GE (field (after, "xruns ") - field (before, "xruns "), 5.0) << "the stops did make xruns";
    EXPECT_LE (field (after, "underruns ") - field (before, "underruns "), 5.0);
    EXPECT_NEAR (field (after, "drift "), 300.0, 10.0);
    EXPECT_NEAR (field (after, "fill "), field (before, "fill "), 1.0);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.01);
    EXPECT_LT (fit.thdPlusNoiseDb(), -80.0);
}

// A sender that starts while the bridge runs (a DAW's transport, with the bridge left running):
// the tone is clean from three seconds on. A quiet machine as users run it: the server and the
// sender at real-time priority, the sender's blocks landing within 0.2 ms of their time, as a
// DAW driven by its audio device delivers them. Where the machine allows no real-time priority
// the case is skipped: that is not the machine it describes.
TEST_F (BridgeOnJack, CleanThreeSecondsAfterTheSenderStarts)
{
    if (! restartRealtime())
        GTEST_SKIP() << "no real-time priority allowed here";
    Capture capture (15.0);
    ASSERT_NE (capture.client, nullptr);
    startBridge();
    const vellumtone::test::MachineLoad load (bridge);
    EventWatch watch (capture, log);
    std::this_thread::sleep_for (2s);
    const auto startedAt = capture.count.load();
    PacedSender sender ("VellumtoneVoiceBus_", 44100.0, 0.0, 441, 0.0002, true);
    sender.heldUpWatch = &capture;
    std::this_thread::sleep_for (10s);

    const auto tooBusy = judgeCleanFromThreeSeconds (capture, startedAt, load, "on jackd (real-time)", lastLine (log));

    // The port tells the graph how old what it carries is: the fill it holds (a 441-sample
    // block, a 256-frame period and the room for the feeding thread's jitter: 5 ms on a
    // real-time server) plus the resampler's 1.1 ms, in frames.
    jack_latency_range_t range {};
    jack_port_get_latency_range (jack_port_by_name (capture.client, "voicebus-F:out"), JackCaptureLatency, &range);
    std::printf ("capture latency reported: %u..%u frames\n", range.min, range.max);
    EXPECT_NEAR ((double) range.min, (441.0 / 44100.0 + 256.0 / 48000.0 + 0.005 + 48.0 / 44100.0) * 48000.0, 48.0);
    if (! tooBusy.empty())
        GTEST_SKIP() << tooBusy;
}

// The server goes away and comes back (an update restarts it): the bridge says so once, waits,
// and is back under its name, connected as before, by itself. With --once it ends instead.
TEST_F (BridgeOnJack, AServerThatComesBackIsReconnectedTo)
{
    PacedSender sender ("VellumtoneVoiceBus_", 48000.0, 0.0);
    {
        Capture capture (5.0);
        ASSERT_NE (capture.client, nullptr);
        startBridge();
        ASSERT_TRUE (connectedWithin (capture.client, "voicebus-F:out", "vt_capture:in", 5.0));
    }

    stop (jackd);
    std::this_thread::sleep_for (2s);
    startServer();
    Capture capture (10.0);
    ASSERT_NE (capture.client, nullptr);
    EXPECT_TRUE (connectedWithin (capture.client, "voicebus-F:out", "vt_capture:in", 10.0)) << "back on its port, connected";
    std::this_thread::sleep_for (4s);
    const auto fit = fitSine (capture.last (0.5), 1000.0 / 48000.0);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.02) << "and carrying the tone";
    EXPECT_EQ (linesWith (log, "the JACK server went away; waiting for it to come back"), 1);
    EXPECT_EQ (field (lastLine (log), "lost "), 0.0) << "what the sender sent while the server was away was not read too late";
    EXPECT_EQ (::waitpid (bridge, nullptr, WNOHANG), 0) << "still running";
}

TEST_F (BridgeOnJack, WithOnceAServerThatGoesAwayEndsItWithStatus1)
{
    bridge = spawn ({ VT_VOICEBUS, "bridge", "F", "--once", "--quiet" }, log);
    ASSERT_GT (bridge, 0);
    std::this_thread::sleep_for (2s);
    stop (jackd);

    int status = -1;
    for (int i = 0; i < 100 && ::waitpid (bridge, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for (50ms);
    ASSERT_TRUE (WIFEXITED (status)) << "ended within 5 s";
    EXPECT_EQ (WEXITSTATUS (status), 1);
    EXPECT_EQ (linesWith (log, "the JACK server went away"), 1);
    EXPECT_EQ (linesWith (log, "sender "), 0) << "--quiet: events only";
    bridge = -1;
}

// As a systemd unit (Type=notify, WatchdogSec=): the bridge says it is ready once it bridges,
// and its feeding thread that it is alive as it feeds, on the datagram socket systemd names
// ($NOTIFY_SOCKET; here the test's own), four times per watchdog interval. Held up (its server
// stopped, so that the --connect it retries every second waits on it), the thread says nothing,
// and systemd would restart the bridge. Asked to stop, it says so.
TEST_F (BridgeOnJack, TellsTheServiceManagerItIsReadyAndAliveAsItFeeds)
{
    const std::string path = "/tmp/vt_notify_" + std::to_string (::getpid()) + ".sock";
    const int socket = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE (socket, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf (address.sun_path, sizeof (address.sun_path), "%s", path.c_str());
    ::unlink (path.c_str());
    ASSERT_EQ (::bind (socket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
    const timeval wait { 0, 50000 };
    ::setsockopt (socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof (wait));

    // What arrives within `seconds`, by message.
    const auto listen = [socket] (double seconds) {
        std::map<std::string, int> seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);
        while (std::chrono::steady_clock::now() < until)
        {
            char message[256];
            if (const auto n = ::recv (socket, message, sizeof (message), 0); n > 0)
                seen[std::string (message, (size_t) n)]++;
        }
        return seen;
    };

    PacedSender sender ("VellumtoneVoiceBus_", 48000.0, 0.0);
    ::setenv ("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv ("WATCHDOG_USEC", "400000", 1);
    startBridge();
    ::unsetenv ("NOTIFY_SOCKET");
    ::unsetenv ("WATCHDOG_USEC");

    auto feeding = listen (4.0);
    EXPECT_EQ (feeding["READY=1"], 1);
    EXPECT_GE (feeding["WATCHDOG=1"], 30) << "every 0.1 s";

    ::kill (jackd, SIGSTOP);
    listen (1.5);   // until its next try at connecting holds it up
    auto stuck = listen (3.0);
    ::kill (jackd, SIGCONT);
    EXPECT_EQ (stuck["WATCHDOG=1"], 0) << "held up on its server, it says nothing";

    auto again = listen (3.0);
    EXPECT_GE (again["WATCHDOG=1"], 10) << "and once it goes round again, it says so";

    ::kill (bridge, SIGINT);
    auto stopping = listen (2.0);
    ::waitpid (bridge, nullptr, 0);
    bridge = -1;
    EXPECT_EQ (stopping["STOPPING=1"], 1);
    std::printf ("READY %d, WATCHDOG %d in 4 s feeding, %d in 3 s held up, %d in 3 s after, STOPPING %d\n", feeding["READY=1"],
                 feeding["WATCHDOG=1"], stuck["WATCHDOG=1"], again["WATCHDOG=1"], stopping["STOPPING=1"]);
    ::close (socket);
    ::unlink (path.c_str());
}

// A segment under the bus's name that turns unreadable (another version of the format took it
// over): one line, then a look every few seconds, not a loop spinning on the error.
TEST_F (BridgeOnJack, AnUnreadableBusIsOneLineAndNoBusyLoop)
{
    {
        PacedSender sender ("VellumtoneVoiceBus_", 48000.0, 0.0);
        startBridge();
        std::this_thread::sleep_for (3s);
    }

    VoiceBusMapping squatter ("VellumtoneVoiceBus_F");
    ASSERT_TRUE (squatter.ok());
    squatter.header().magic = kVoiceBusMagic + 1;
    std::this_thread::sleep_for (1s);
    const double before = cpuSecondsOf (bridge);
    std::this_thread::sleep_for (5s);
    const double share = (cpuSecondsOf (bridge) - before) / 5.0;
    std::printf ("CPU while the bus is unreadable: %.2f %% of a core\n", share * 100.0);
    EXPECT_LT (share, 0.05);
    EXPECT_EQ (linesWith (log, "can't read bus F"), 1);
    squatter.header().magic = kVoiceBusMagic;   // the next test's sender finds its own format again
}

// To another machine, the documented way: zita-njbridge carries the bridge's port over UDP
// (here to localhost) and resamples at the far end; the tone must arrive whole.
TEST_F (BridgeOnJack, CarriedOverTheNetworkByZitaNjbridge)
{
    Capture capture (30.0);
    ASSERT_NE (capture.client, nullptr);
    const std::string port = std::to_string (30000 + ::getpid() % 20000);
    // 40 ms of extra buffer at the far end (10 by default): a server without real-time
    // priority wakes late now and then, and zita-n2j starts over when its buffer runs dry.
    const pid_t receiver = spawn ({ "zita-n2j", "--jname", "vt_n2j", "--chan", "1", "--buff", "40", "127.0.0.1", port }, "/dev/null");
    const pid_t sender = spawn ({ "zita-j2n", "--jname", "vt_j2n", "--chan", "1", "--float", "127.0.0.1", port }, "/dev/null");
    ASSERT_GT (receiver, 0);
    ASSERT_GT (sender, 0);

    // Both ends must be up before anything connects to them.
    for (int i = 0; i < 200 && (jack_port_by_name (capture.client, "vt_n2j:out_1") == nullptr
                                || jack_port_by_name (capture.client, "vt_j2n:in_1") == nullptr); ++i)
        std::this_thread::sleep_for (50ms);

    ASSERT_EQ (jack_connect (capture.client, "vt_n2j:out_1", "vt_capture:in"), 0);

    PacedSender tone ("VellumtoneVoiceBus_", 48000.0, 0.0);
    bridge = spawn ({ VT_VOICEBUS, "bridge", "F", "--connect", "vt_j2n:in_1", "--status-every", "1" }, log);
    ASSERT_GT (bridge, 0);

    // zita-n2j steers its resampler by JACK's period times, and after an xrun of this server (no
    // real-time priority) those run up to 1% off for a while: its output warbles then, whatever
    // comes in. So the tone must come through whole (no gap) and at its frequency to 0.5 Hz
    // for two seconds on end within a minute; its THD+N is shown, not judged.
    auto judge = [&] (const std::vector<float>& heard, bool report)
    {
        const auto fit = fitSine (heard, 1000.0 / 48000.0);
        bool whole = std::abs (fit.frequency * 48000.0 - 1000.0) < 0.5;
        if (report)
        {
            EXPECT_NEAR (fit.frequency * 48000.0, 1000.0, 0.5);
        }

        // No gap: every tenth of a second at full level.
        for (size_t at = 0; at + 4800 <= heard.size(); at += 4800)
        {
            float peak = 0.0f;
            for (size_t i = at; i < at + 4800; ++i)
                peak = std::max (peak, std::abs (heard[i]));
            whole = whole && std::abs (peak - 0.5f) < 0.02f;
            if (report)
            {
                EXPECT_NEAR (peak, 0.5f, 0.02f) << "a gap around " << at / 48000.0 << " s of the last two";
            }
        }

        return std::pair { fit, whole };
    };

    std::vector<float> heard;
    bool judged = false;
    for (int second = 0; second < 60 && ! judged; ++second)
    {
        std::this_thread::sleep_for (1s);
        if (second >= 12)
        {
            heard = capture.last (2.0);
            judged = judge (heard, false).second;
        }
    }

    if (! judged)
        heard = capture.last (2.0);

    const auto fit = judge (heard, true).first;
    std::printf ("over zita-njbridge: tone %.4f Hz, THD+N %.1f dB\n", fit.frequency * 48000.0, fit.thdPlusNoiseDb());
    stop (sender);
    stop (receiver);
}

//==============================================================================
// The command without any real server, each case in a runtime folder of its own (where the
// bridges' claims and announcements live, and PipeWire's socket would be).

class BridgeCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runtime = ownRuntimeFolder ("vt_runtime");
        ASSERT_FALSE (runtime.empty());
    }

    void TearDown() override
    {
        for (const pid_t pid : bridges)
            stop (pid, SIGKILL);
        stopServer();
        std::system (("rm -rf " + runtime).c_str());
    }

    /** A PipeWire socket that takes connections and never answers: a bridge on it believes it
        bridges (the server has only not asked for audio yet) until the socket goes. */
    void startServer()
    {
        const std::string path = runtime + "/pipewire-0";
        server = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE (server, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf (address.sun_path, sizeof (address.sun_path), "%s", path.c_str());
        ASSERT_EQ (::bind (server, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
        ASSERT_EQ (::listen (server, 16), 0);
    }

    /** The server goes away: every connection it took breaks. */
    void stopServer()
    {
        if (server >= 0)
            ::close (server);
        server = -1;
        ::unlink ((runtime + "/pipewire-0").c_str());
    }

    pid_t startBridge (char bus, const std::string& log)
    {
        const pid_t pid = spawn ({ VT_VOICEBUS, "bridge", std::string (1, bus), "--pipewire", "--status-every", "0.2" }, log);
        bridges.push_back (pid);
        return pid;
    }

    /** Waits up to `seconds` for `text` to show in the file on `times` lines. */
    static bool showsWithin (const std::string& path, const std::string& text, double seconds, int times = 1)
    {
        for (int i = 0; i < (int) (seconds * 20.0); ++i)
        {
            if (linesWith (path, text) >= times)
                return true;
            std::this_thread::sleep_for (50ms);
        }
        return false;
    }

    /** Its exit status, if it ends within `seconds`; else -1. */
    static int exitCodeWithin (pid_t pid, double seconds)
    {
        int status = 0;
        for (int i = 0; i < (int) (seconds * 20.0); ++i)
        {
            if (::waitpid (pid, &status, WNOHANG) == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            std::this_thread::sleep_for (50ms);
        }
        return -1;
    }

    static std::string contentsOf (const std::string& path)
    {
        std::ifstream in (path);
        return std::string ((std::istreambuf_iterator<char> (in)), {});
    }

    std::string runtime;
    int server = -1;
    std::vector<pid_t> bridges;
    ScopedBusNames unused;   // the bridges read the real names, in this test's own /dev/shm
};

TEST_F (BridgeCommand, WithoutAJackServerOneLineAndExitStatus1)
{
    ::setenv ("JACK_DEFAULT_SERVER", "vt_no_such_server", 1);
    const std::string out = runtime + "/nojack.log";
    const pid_t pid = spawn ({ VT_VOICEBUS, "bridge", "A", "--jack" }, out);
    int status = 0;
    ::waitpid (pid, &status, 0);
    EXPECT_EQ (WEXITSTATUS (status), 1);
    EXPECT_EQ (contentsOf (out), "voicebus: no JACK server is running (start jackd, or run this under pw-jack on PipeWire)\n");
}

// One bridge per bus, whoever started it (the service, or the same command by hand): a second
// on a bus already bridged says so in one line and ends with status 1, before any server sees
// it. Other buses are not held up. The claim dies with its bridge, however that ends.
TEST_F (BridgeCommand, ASecondBridgeOnABusSaysSoAndEndsWithStatus1)
{
    startServer();
    const pid_t first = startBridge ('A', runtime + "/first.log");
    ASSERT_TRUE (showsWithin (runtime + "/first.log", "voicebus: bridging bus A", 10.0)) << contentsOf (runtime + "/first.log");

    const std::string second = runtime + "/second.log";
    EXPECT_EQ (exitCodeWithin (startBridge ('A', second), 10.0), 1) << "ended, with status 1";
    EXPECT_EQ (contentsOf (second), "voicebus: bus A is already bridged, by process " + std::to_string (first) + ": one bridge per bus\n");

    const pid_t other = startBridge ('B', runtime + "/other.log");
    EXPECT_TRUE (showsWithin (runtime + "/other.log", "voicebus: bridging bus B", 10.0)) << "another bus is free";

    ::kill (first, SIGKILL);
    ::waitpid (first, nullptr, 0);
    const pid_t third = startBridge ('A', runtime + "/third.log");
    EXPECT_TRUE (showsWithin (runtime + "/third.log", "voicebus: bridging bus A", 10.0)) << contentsOf (runtime + "/third.log");
    EXPECT_EQ (::waitpid (third, nullptr, WNOHANG), 0) << "and runs";
    EXPECT_EQ (::waitpid (other, nullptr, WNOHANG), 0);
}

// While its server is away, nothing plays what the sender sends: those samples are not "lost"
// (read too late while feeding).
TEST_F (BridgeCommand, WhatASenderSentWhileTheServerWasAwayIsNotLost)
{
    PacedSender sender ("VellumtoneVoiceBus_", 48000.0, 0.0);
    startServer();
    const std::string log = runtime + "/bridge.log";
    startBridge ('F', log);
    ASSERT_TRUE (showsWithin (log, "voicebus: bridging bus F", 10.0)) << contentsOf (log);
    std::this_thread::sleep_for (1s);

    stopServer();
    ASSERT_TRUE (showsWithin (log, "the PipeWire server went away", 10.0)) << contentsOf (log);
    std::this_thread::sleep_for (2s);   // 96,000 samples, three times what the bus holds
    startServer();
    ASSERT_TRUE (showsWithin (log, "voicebus: bridging bus F", 10.0, 2)) << "back: " << contentsOf (log);
    std::this_thread::sleep_for (1s);

    const auto line = lastLine (log);
    ASSERT_FALSE (line.empty());
    EXPECT_EQ (field (line, "lost "), 0.0) << line;
}

//==============================================================================
// The same bridge on PipeWire, the default audio server of a Debian 12 desktop, run through
// pw-jack: a headless server with its Dummy-Driver (48 kHz, quantum 1024), started by each test
// on a runtime folder of its own. This executable runs under pw-jack for these tests, so the
// capture client speaks to PipeWire too.

class BridgeOnPipeWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runtime = ownRuntimeFolder ("vt_pipewire");
        ASSERT_FALSE (runtime.empty());
        jack_set_error_function ([] (const char*) {});
        jack_set_info_function ([] (const char*) {});
        startServer();
    }

    void TearDown() override
    {
        stop (bridge, SIGINT);
        stop (server);
        std::system (("rm -rf " + runtime).c_str());
    }

    void startServer()
    {
        server = spawn ({ "pipewire" }, runtime + "/pipewire.log");
        ASSERT_GT (server, 0) << "pipewire is needed";
        ASSERT_TRUE (serverAnswers()) << "pipewire did not come up";
    }

    static void forceQuantum (int frames)
    {
        const pid_t p = spawn ({ "pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string (frames) }, "/dev/null");
        ::waitpid (p, nullptr, 0);
    }

    std::string runtime;
    ScopedBusNames unused;
    pid_t server = -1, bridge = -1;
    const std::string log = "/tmp/vt_bridge_pw_" + std::to_string (::getpid()) + ".log";
};

// 1 kHz at 44.1 kHz for 40 s, the graph's quantum forced to 256 at 15 s and back at 25 s, as
// applications with other latencies coming and going do: from 10 s on, no gap and no click
// (no step between samples larger than the tone's own), every half second at -80 dB or better
// in the median, the pitch within 20 ppm. Then the server is restarted: the bridge is back on
// its port by itself. Where a quarter or more of the stretch lies in what others disturbed (the
// graph's skipped cycles, a sender held up), the tone is not judged and the case shows as
// skipped, once the bridge is seen not to have caused it.
TEST_F (BridgeOnPipeWire, QuantumChangesAreSeamlessAndARestartIsSurvived)
{
    std::string tooBusy;
    {
        Capture capture (45.0);
        ASSERT_NE (capture.client, nullptr);
        PacedSender sender ("VellumtoneVoiceBus_", 44100.0, 0.0, 441);
        sender.heldUpWatch = &capture;
        bridge = spawn ({ "pw-jack", VT_VOICEBUS, "bridge", "F", "--connect", "vt_capture:in", "--status-every", "1" }, log);
        ASSERT_GT (bridge, 0);
        const vellumtone::test::MachineLoad load (bridge);   // pw-jack execs the bridge
        EventWatch watch (capture, log);

        std::this_thread::sleep_for (15s);
        forceQuantum (256);
        std::this_thread::sleep_for (10s);
        forceQuantum (0);
        std::this_thread::sleep_for (15s);

        const size_t from = 10 * 48000, end = capture.count.load();
        ASSERT_GT (end, from + 25 * 48000) << "the capture ran";
        const std::vector<float> heard (capture.samples.begin() + (long) from, capture.samples.begin() + (long) end);

        // Steps and silences are judged outside the graph's own skipped cycles (PipeWire drops
        // one while it changes its quantum, for every client, the capture too), each from a
        // tenth of a second before to a tenth after, and outside the stretches in which the
        // sender's own thread was held up (a bridge fed late runs dry) and a quarter second
        // after them.
        std::vector<Capture::Seam> graphSeams;
        for (size_t k = 0; k < capture.frameJumps.load(); ++k)
            graphSeams.push_back ({ capture.frameJumpMarks[k].load(), capture.frameJumpMarks[k].load() });
        const auto heldUp = capture.senderHeldUp();
        const auto nearSeam = [&] (size_t i) {
            return std::any_of (graphSeams.begin(), graphSeams.end(), [&] (const Capture::Seam& g) { return i + 4800 > g.from && i < g.from + 4800; })
                || std::any_of (heldUp.begin(), heldUp.end(), [&] (const Capture::Seam& g) { return i + 4800 > g.from && i < g.to + 12000; });
        };

        float largestStep = 0.0f;
        size_t zeros = 0, longestZeros = 0, excused = 0;
        for (size_t i = 1; i < heard.size(); ++i)
        {
            if (nearSeam (from + i))
            {
                zeros = 0;
                ++excused;
                continue;
            }
            largestStep = std::max (largestStep, std::abs (heard[i] - heard[i - 1]));
            zeros = heard[i] == 0.0f ? zeros + 1 : 0;
            longestZeros = std::max (longestZeros, zeros);
        }

        std::vector<double> windows;
        for (size_t a = 0; a + 24000 <= heard.size(); a += 24000)
            windows.push_back (fitSineQuick ({ heard.begin() + (long) a, heard.begin() + (long) a + 24000 }, 1000.0 / 48000.0).thdPlusNoiseDb());
        std::vector<double> sorted = windows;
        std::sort (sorted.begin(), sorted.end());
        // The pitch from the latest second clear of every seam (a skipped cycle is a jump in
        // phase that no single tone fits).
        const auto pitchFrom = capture.lastClean (1.0, 15.0);
        const auto pitch = pitchFrom.empty() ? SineFit {} : fitSineQuick (pitchFrom, 1000.0 / 48000.0);
        const double toneStep = 2.0 * M_PI * 1000.0 / 48000.0 * 0.5;
        const double excusedShare = (double) excused / (double) heard.size();

        std::printf ("on PipeWire: %s\n  %zu skipped cycles of the graph, the sender held up %zu times (%.0f %% of the stretch excused); outside them "
                     "largest step %.4f (the tone's %.4f), longest run of zeros %zu; THD+N median %.1f dB, worst %.1f dB, pitch %+.2f ppm; %s\n",
                     lastLine (log).c_str(), graphSeams.size(), heldUp.size(), 100.0 * excusedShare, largestStep, toneStep, longestZeros,
                     sorted[sorted.size() / 2], sorted.back(), (pitch.frequency * 48000.0 / 1000.0 - 1.0) * 1e6, load.describe ("the bridge").c_str());

        // No clean second to take the pitch from is as good as all of it disturbed.
        tooBusy = vellumtone::test::tooDisturbedToJudge (pitchFrom.empty() ? 1.0 : excusedShare, load);
        if (tooBusy.empty())
        {
            EXPECT_LT (largestStep, 1.05 * toneStep) << "no click";
            EXPECT_LT (longestZeros, 48u) << "no gap";
            EXPECT_LT (sorted[sorted.size() / 2], -80.0);
            EXPECT_NEAR (pitch.frequency * 48000.0, 1000.0, 0.02);
        }
    }

    stop (server);
    std::this_thread::sleep_for (1s);
    startServer();
    Capture capture (10.0);
    ASSERT_NE (capture.client, nullptr);
    EXPECT_TRUE (connectedWithin (capture.client, "voicebus-F:out", "vt_capture:in", 10.0)) << "back on its port, connected";
    EXPECT_EQ (::waitpid (bridge, nullptr, WNOHANG), 0) << "still running";
    if (! tooBusy.empty())
        GTEST_SKIP() << tooBusy;
}

// As on jackd (see there). PipeWire's data thread is real-time here already; the sender's
// thread must be allowed it too.
TEST_F (BridgeOnPipeWire, CleanThreeSecondsAfterTheSenderStarts)
{
    if (! realtimeAllowed())
        GTEST_SKIP() << "no real-time priority allowed here";
    Capture capture (15.0);
    ASSERT_NE (capture.client, nullptr);
    bridge = spawn ({ "pw-jack", VT_VOICEBUS, "bridge", "F", "--connect", "vt_capture:in", "--status-every", "1" }, log);
    ASSERT_GT (bridge, 0);
    const vellumtone::test::MachineLoad load (bridge);   // pw-jack execs the bridge
    EventWatch watch (capture, log);
    std::this_thread::sleep_for (2s);
    const auto startedAt = capture.count.load();
    PacedSender sender ("VellumtoneVoiceBus_", 44100.0, 0.0, 441, 0.0002, true);
    sender.heldUpWatch = &capture;
    std::this_thread::sleep_for (10s);

    if (const auto tooBusy = judgeCleanFromThreeSeconds (capture, startedAt, load, "on PipeWire (the sender real-time)", lastLine (log));
        ! tooBusy.empty())
        GTEST_SKIP() << tooBusy;
}

// The README's line for PipeWire, run as written (with voicebus on the PATH): bus A's port is
// in the graph.
TEST_F (BridgeOnPipeWire, TheReadmeLineWorksAsWritten)
{
    std::ifstream readme (VT_README);
    std::string line, command;
    while (std::getline (readme, line) && command.empty())
        if (line.rfind ("pw-jack voicebus bridge", 0) == 0)
            command = line.substr (0, line.find ('#'));
    ASSERT_FALSE (command.empty()) << "the README has a pw-jack line";

    std::vector<std::string> words;
    std::istringstream split (command);
    for (std::string w; split >> w;)
        words.push_back (w);

    const std::string tools = std::string (VT_VOICEBUS).substr (0, std::string (VT_VOICEBUS).rfind ('/'));
    ::setenv ("PATH", (tools + ":" + std::getenv ("PATH")).c_str(), 1);
    bridge = spawn (words, log);
    ASSERT_GT (bridge, 0);

    auto* client = jack_client_open ("vt_look", JackNoStartServer, nullptr);
    ASSERT_NE (client, nullptr);
    bool found = false;
    for (int i = 0; i < 100 && ! found; ++i)
    {
        found = jack_port_by_name (client, ("voicebus-" + words.back() + ":out").c_str()) != nullptr;
        std::this_thread::sleep_for (50ms);
    }
    jack_client_close (client);
    EXPECT_TRUE (found) << command;
}
