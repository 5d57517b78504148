// `voicebus bridge` on PipeWire, the default audio server of a Debian 12 desktop, run through
// pw-jack: a headless server with its Dummy-Driver (48 kHz, quantum 1024), started by each test
// on a runtime folder of its own. This executable runs under pw-jack, so its capture client
// speaks to PipeWire too. Everything happens in a /dev/shm of the test's own (see
// PrivateShmMain.cpp).

#include "BridgeEventWatch.h"
#include "CleanStart.h"
#include "JackCapture.h"
#include "LiveJudge.h"
#include "MachineLoad.h"
#include "OwnRuntimeFolder.h"
#include "PacedSender.h"
#include "RealtimePriority.h"
#include "Spawn.h"
#include "TestBuses.h"

#include <jack/jack.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone::test;
using namespace std::chrono_literals;

class BridgeOnPipeWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runtime = ownRuntimeFolder ("vt_pipewire");
        ASSERT_FALSE (runtime.empty());
        silenceJackMessages();
        startServer();
    }

    void TearDown() override
    {
        stopProcess (bridge, SIGINT);
        stopProcess (server);
        std::system (("rm -rf " + runtime).c_str());
    }

    void startServer()
    {
        server = spawnLogged ({ "pipewire" }, runtime + "/pipewire.log");
        ASSERT_GT (server, 0) << "pipewire is needed";
        ASSERT_TRUE (serverAnswers()) << "pipewire did not come up";
    }

    static void forceQuantum (int frames)
    {
        const pid_t p = spawnLogged ({ "pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string (frames) }, "/dev/null");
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
        bridge = spawnLogged ({ "pw-jack", VT_VOICEBUS, "bridge", "F", "--connect", "vt_capture:in", "--status-every", "1" }, log);
        ASSERT_GT (bridge, 0);
        const MachineLoad load (bridge);   // pw-jack execs the bridge
        EventWatch watch (capture, log);

        std::this_thread::sleep_for (15s);
        forceQuantum (256);
        std::this_thread::sleep_for (10s);
        forceQuantum (0);
        std::this_thread::sleep_for (15s);

        // From 10 s on, outside what others disturbed: PipeWire drops a cycle while it changes
        // its quantum, for every client, the capture too (seen as a jump of the frame count, not
        // as an xrun: an xrun excuses nothing here); and the sender's own thread may be held up
        // (a bridge fed late runs dry).
        const size_t from = 10 * 48000;
        const auto judge = capture.judge (0.0, false);
        ASSERT_GT (judge.count(), from + 25 * 48000) << "the capture ran";
        LiveRules rules;
        rules.clicks = true;
        rules.medianDb = -80.0;
        rules.pitchPpm = 20.0;
        const auto verdict = judge.judge (from, 0, rules);
        std::printf ("on PipeWire: %s\n  %s; %s\n", lastLine (log).c_str(), verdict.describe().c_str(), load.describe ("the bridge").c_str());

        tooBusy = tooDisturbedToJudge (verdict.excusedShare, load);
        if (tooBusy.empty())
            expectNoFaults (verdict);
    }

    stopProcess (server);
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
    bridge = spawnLogged ({ "pw-jack", VT_VOICEBUS, "bridge", "F", "--connect", "vt_capture:in", "--status-every", "1" }, log);
    ASSERT_GT (bridge, 0);
    const MachineLoad load (bridge);   // pw-jack execs the bridge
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
    bridge = spawnLogged (words, log);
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
