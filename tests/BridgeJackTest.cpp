// `voicebus bridge` against a real JACK server: jackd with its dummy backend, on a server name
// of this test's own, started and stopped here; a sender paced by a clock that may run fast or
// slow writes a tone onto a bus; the bridge runs as users run it; a capture client records what
// reaches JACK. Everything happens in a /dev/shm of the test's own (see PrivateShmMain.cpp).

#include "BridgeEventWatch.h"
#include "CleanStart.h"
#include "JackCapture.h"
#include "LiveJudge.h"
#include "MachineLoad.h"
#include "OwnRuntimeFolder.h"
#include "PacedSender.h"
#include "RealtimePriority.h"
#include "SineFit.h"
#include "Spawn.h"
#include "TestBuses.h"
#include "voicebus/VoiceBusMapping.h"

#include <jack/jack.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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
        silenceJackMessages();
        startServer();
    }

    void TearDown() override
    {
        stopProcess (bridge, SIGINT);
        stopProcess (jackd);
        std::system (("rm -rf " + runtime).c_str());
    }

    // The suite's server runs without real-time priority, as a test machine may not grant it
    // (and the bridge must cope with one that does not); a user's jackd runs real-time.
    void startServer (bool realtime = false)
    {
        jackd = spawnLogged ({ "jackd", "-n", serverName, realtime ? "--realtime" : "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256" },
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

        stopProcess (jackd);
        startServer (true);
        return jackd > 0;
    }

    void startBridge()
    {
        bridge = spawnLogged ({ VT_VOICEBUS, "bridge", "F", "--connect", "vt_capture:in", "--status-every", "1" }, log);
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
    const MachineLoad load (bridge);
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

    // Every half second clear of disturbance from 20 s on (the loop has narrowed by then), so a
    // ratio that bends too fast anywhere is caught; the pitch, amplitude and THD+N of the latest
    // clean one.
    const auto end = lastLine (log);
    LiveRules rules;
    rules.gaps = false;
    rules.worstDb = -90.0;
    rules.hop = 12000;
    rules.pitchPpm = 20.0;
    rules.pitchSeconds = 0.5;
    const auto verdict = capture.judge (c.ppm).judge (20 * 48000, 0, rules);
    const auto& fit = verdict.pitch;
    const double xruns = field (end, "xruns ") - field (locked, "xruns ");
    std::printf ("%s: %s\n  fill %.2f..%.2f ms over %d s without xruns, tone %.4f Hz, THD+N %.1f dB; %s; %g xruns; %s\n", c.name, end.c_str(),
                 lowest, highest, quietSeconds, fit.frequency * 48000.0, fit.thdPlusNoiseDb(), verdict.describe().c_str(), xruns,
                 load.describe ("the bridge").c_str());

    if (const auto why = tooDisturbedToJudge (verdict.excusedShare, load); ! why.empty())
        GTEST_SKIP() << why;

    // The pitch, to 20 ppm, xruns or not: the loop goes on alone only once the clock fits are
    // good to 11 ppm, and walks off what they left.
    expectNoFaults (verdict);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.01);
    EXPECT_LT (fit.thdPlusNoiseDb(), -90.0);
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
    LiveRules rules;
    rules.gaps = false;
    rules.pitchPpm = 20.0;
    rules.pitchSeconds = 0.5;
    const auto judge = capture.judge();
    const auto verdict = judge.judge (judge.count() - 12 * 48000, 0, rules);
    const auto& fit = verdict.pitch;
    ASSERT_NE (fit.frequency, 0.0) << "no half second after the change was clear of xruns";
    std::printf ("%s\nbefore: %s\nafter:  %s\ntone %.4f Hz, THD+N %.1f dB; %s\n", c.name, before.c_str(), after.c_str(),
                 fit.frequency * 48000.0, fit.thdPlusNoiseDb(), verdict.describe().c_str());

    // The default target: a sender block, a JACK period and 15 ms of room (the server runs
    // without real-time priority here, so the bridge's feeding thread has none either).
    const double block = c.newBlock != 0 ? c.newBlock : 512, period = c.newPeriod != 0 ? c.newPeriod : 256;
    EXPECT_NEAR (field (after, "fill "), (block + period) / 48.0 + 15.0, 1.0);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.01);
    // The clocks were kept: the tone is on pitch and clean again.
    expectNoFaults (verdict);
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

    const auto judge = capture.judge (ppm);
    const auto fit = fitSine (judge.lastClean (0.5, 9.0), judge.guess());
    std::printf ("%.0f s, sender %+.0f ppm, %s: %s\n  correction within 5 ppm for good from %zu s; its error %+.2f ppm at 60 s, "
                 "%+.2f ppm at 3 min, %+.2f ppm at 10 min, at most %.2f ppm from 3 min; fill %.2f..%.2f ms from 20 s; THD+N at the "
                 "end %.1f dB; CPU %.3f s = %.2f us per %d-frame period\n",
                 seconds, ppm, realtime ? "server and sender at real-time priority" : "no real-time priority allowed here",
                 lines.back().c_str(), within5 + 1, errorAt (60), errorAt (180), errorAt (lines.size()), worstFrom3min, lowest, highest,
                 fit.thdPlusNoiseDb(), cpu, cpu * 1e6 / (seconds * 48000.0 / 256.0), 256);
    LiveRules halfSeconds;
    halfSeconds.gaps = false;
    halfSeconds.hop = 12000;
    const auto judged = judge.judge (20 * 48000, 0, halfSeconds).windows;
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
    const auto judge = capture.judge (300.0);
    const auto clean = judge.lastClean (0.5, 14.0);
    ASSERT_FALSE (clean.empty()) << "no half second after the last freeze was clear of xruns";
    const auto fit = fitSine (clean, judge.guess());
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
    const MachineLoad load (bridge);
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

    stopProcess (jackd);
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
    bridge = spawnLogged ({ VT_VOICEBUS, "bridge", "F", "--once", "--quiet" }, log);
    ASSERT_GT (bridge, 0);
    std::this_thread::sleep_for (2s);
    stopProcess (jackd);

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
    const pid_t receiver = spawnLogged ({ "zita-n2j", "--jname", "vt_n2j", "--chan", "1", "--buff", "40", "127.0.0.1", port }, "/dev/null");
    const pid_t sender = spawnLogged ({ "zita-j2n", "--jname", "vt_j2n", "--chan", "1", "--float", "127.0.0.1", port }, "/dev/null");
    ASSERT_GT (receiver, 0);
    ASSERT_GT (sender, 0);

    // Both ends must be up before anything connects to them.
    for (int i = 0; i < 200 && (jack_port_by_name (capture.client, "vt_n2j:out_1") == nullptr
                                || jack_port_by_name (capture.client, "vt_j2n:in_1") == nullptr); ++i)
        std::this_thread::sleep_for (50ms);

    ASSERT_EQ (jack_connect (capture.client, "vt_n2j:out_1", "vt_capture:in"), 0);

    PacedSender tone ("VellumtoneVoiceBus_", 48000.0, 0.0);
    bridge = spawnLogged ({ VT_VOICEBUS, "bridge", "F", "--connect", "vt_j2n:in_1", "--status-every", "1" }, log);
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
    stopProcess (sender);
    stopProcess (receiver);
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
            stopProcess (pid, SIGKILL);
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
        const pid_t pid = spawnLogged ({ VT_VOICEBUS, "bridge", std::string (1, bus), "--pipewire", "--status-every", "0.2" }, log);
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
    const pid_t pid = spawnLogged ({ VT_VOICEBUS, "bridge", "A", "--jack" }, out);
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
