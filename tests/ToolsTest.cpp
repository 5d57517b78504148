// The voicebus and voicesend command-line tools, run as users run them.

#include "PrivateShm.h"
#include "ProcStat.h"
#include "Spawn.h"
#include "SquattedNames.h"
#include "TestBuses.h"
#include "tools/X11Support.h"
#include "voicebus/NamedSegment.h"
#include "voicebus.h"
#include "voicebus/VoiceBusFormat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    pid_t spawn (std::vector<std::string> args, bool quiet = true)
    {
        return quiet ? spawnProcess (std::move (args)) : spawnProcess (std::move (args), nullptr, nullptr);
    }

    int run (std::vector<std::string> args) { return exitCodeOf (spawn (std::move (args))); }

    std::vector<unsigned char> readFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), {} };
    }

    std::uint32_t le32 (const std::vector<unsigned char>& b, size_t at)
    {
        return (std::uint32_t) b[at] | (std::uint32_t) b[at + 1] << 8 | (std::uint32_t) b[at + 2] << 16 | (std::uint32_t) b[at + 3] << 24;
    }

    std::string tempPath (const char* name) { return "/tmp/vt_tools_" + std::to_string (::getpid()) + "_" + name; }

    struct Finished
    {
        int status = -1;        // the exit status, 128 + a signal, or -1 when it had to be killed
        std::string out, err;
    };

    /** Runs args (as the user asUser when given, which needs root) and waits up to seconds for
        it: a program that hangs is killed and comes back with status -1. */
    Finished runWithin (const std::vector<std::string>& args, double seconds, uid_t asUser = (uid_t) -1)
    {
        const std::string outPath = tempPath ("out"), errPath = tempPath ("err");
        const pid_t pid = ::fork();

        if (pid == 0)
        {
            const int out = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int err = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2 (out, 1);
            ::dup2 (err, 2);

            if (asUser != (uid_t) -1 && (::setgid (asUser) != 0 || ::setuid (asUser) != 0))
                ::_exit (126);

            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back (const_cast<char*> (a.c_str()));
            argv.push_back (nullptr);
            ::execv (argv[0], argv.data());
            ::_exit (127);
        }

        Finished finished;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);

        while (::waitpid (pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        if (status != -1)
            finished.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

        const auto text = [] (const std::string& path) { const auto b = readFile (path); ::unlink (path.c_str()); return std::string (b.begin(), b.end()); };
        finished.out = text (outPath);
        finished.err = text (errPath);
        return finished;
    }

    /** The line of `voicebus status` for bus letter, or "" when there is none. */
    std::string statusLineOf (const std::string& table, char letter)
    {
        std::istringstream lines (table);
        for (std::string line; std::getline (lines, line);)
            if (line.size() > 1 && line[0] == letter && line[1] == ' ')
                return line;
        return {};
    }

    /** A regular segment under name, of the length given, another user's where owner says so. */
    std::string makeSegmentFile (const std::string& name, off_t length, uid_t owner = ::geteuid(), std::uint32_t magic = 0)
    {
        const int fd = ::shm_open (("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::ftruncate (fd, length) != 0 || ::pwrite (fd, &magic, sizeof (magic), 0) != (ssize_t) sizeof (magic)
            || (owner != ::geteuid() && ::fchown (fd, owner, (gid_t) -1) != 0))
            return "could not make " + name;
        ::close (fd);
        return {};
    }

    /** Waits until a program has the bus open (its segment exists), for up to 10 s: a fixed
        pause is too short for a program that loads on a busy machine. */
    bool busOpened (const char* name)
    {
        for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for (std::chrono::milliseconds (10)))
            if (segmentExists (name))
                return true;
        return false;
    }
}

TEST (VoicebusTool, BadArgumentsExitWithStatus2)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, { "frobnicate" }, { "status", "--bogus" }, { "listen" }, { "listen", "Z" }, { "listen", "AB" },
        { "listen", "A", "--seconds", "soon" }, { "listen", "A", "--seconds", "-1" }, { "listen", "A", "--record" },
        { "remove" }, { "remove", "I" }, { "remove", "A", "B" },
    };

    for (auto args : cases)
    {
        args.insert (args.begin(), VT_VOICEBUS);
        EXPECT_EQ (run (args), 2) << ::testing::PrintToString (args);
    }
}

TEST (Tools, HelpPrintsTheUsageOnStdoutAndExitsZero)
{
    for (const std::string& command : { std::string (VT_VOICEBUS) + " --help", std::string (VT_VOICESEND) + " --help" })
    {
        FILE* pipe = ::popen ((command + " 2>/dev/null").c_str(), "r");
        ASSERT_NE (pipe, nullptr);
        std::string text;
        char buffer[256];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
            text.append (buffer, n);
        const int status = ::pclose (pipe);

        EXPECT_EQ (status, 0) << command;
        EXPECT_EQ (text.rfind ("Usage: ", 0), 0u) << command << " printed: " << text;
    }
}

TEST (VoicebusTool, StatusNeverCreatesASegment)
{
    removeNamedSegment ("VellumtoneVoiceBus_F");
    EXPECT_EQ (run ({ VT_VOICEBUS, "status" }), 0);
    NamedSegment segment;
    EXPECT_EQ (openExistingNamedSegment ("VellumtoneVoiceBus_F", kVoiceBusSegmentSize, segment), SegmentOpenResult::failed);
}

// Each bus held by something a sender cannot use: status answers at once and names why, in
// the FORMAT column. Things of another user's need root to make; without it those buses are
// left empty and not judged.
TEST (VoicebusTool, StatusNamesWhyASenderCannotUseABusAndNeverHangs)
{
    const bool root = ::geteuid() == 0;
    VT_EXPECT_CHILD_OK (runInPrivateShm ("size=1m,mode=1777", [root] () -> std::string {
        const struct { char bus; std::function<std::string (const std::string&)> make; const char* expected; } cases[] = {
            { 'A', [] (const std::string& n) { return squat (n, Squatter::fifo); }, "?        not a regular file" },
            { 'B', [] (const std::string& n) { return canSquat (Squatter::othersFifo) ? squat (n, Squatter::othersFifo) : ""; },
                   "?        not a regular file" },
            { 'C', [] (const std::string& n) { return squat (n, Squatter::directory); }, "?        not a regular file" },
            { 'D', [] (const std::string& n) { return squat (n, Squatter::linkToZero); }, "?        not a regular file" },
            { 'E', [] (const std::string& n) { return squat (n, Squatter::socket); }, "?        not a regular file" },
            { 'F', [root] (const std::string& n) { return root ? makeSegmentFile (n, (off_t) kVoiceBusSegmentSize, 65534) : ""; },
                   "?        another user's" },
            { 'G', [] (const std::string& n) { return makeSegmentFile (n, 4096); }, "?        too short" },
            { 'H', [] (const std::string& n) { return makeSegmentFile (n, (off_t) kVoiceBusSegmentSize, ::geteuid(), 0x4B564231u); },
                   "yes      foreign" },
        };

        for (const auto& c : cases)
            if (auto failure = c.make (std::string (kVoiceBusNamePrefix) + c.bus); ! failure.empty())
                return failure;

        const auto status = runWithin ({ VT_VOICEBUS, "status" }, 10.0);
        if (status.status != 0)
            return "status exited " + std::to_string (status.status) + " (-1: it hung)\n" + status.out;

        for (const auto& c : cases)
        {
            if ((c.bus == 'B' || c.bus == 'F') && ! root)
                continue;
            const auto line = statusLineOf (status.out, c.bus);
            if (line.find (std::string (1, c.bus) + "    " + c.expected) != 0)
                return "bus " + std::string (1, c.bus) + " shows \"" + line + "\", not \"" + c.expected + "\"";
        }
        return {};
    }, 30.0));
}

TEST (VoicebusTool, StatusNamesAFullDevShm)
{
    VT_EXPECT_CHILD_OK (runInPrivateShm ("size=64k", [] () -> std::string {
        const auto status = runWithin ({ VT_VOICEBUS, "status" }, 10.0);
        const auto line = statusLineOf (status.out, 'C');
        return status.status == 0 && line == "C    absent   full" ? "" : "status said \"" + line + "\"";
    }, 30.0));
}

// A permission failure is not "no segment to remove": another user's segment stays, and the
// tool says why and fails.
TEST (VoicebusTool, RemoveSaysWhyItCannotRemoveAnotherUsersSegment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";

    VT_EXPECT_CHILD_OK (runInPrivateShm ("size=1m,mode=1777", [] () -> std::string {
        if (auto failure = makeSegmentFile ("VellumtoneVoiceBus_B", (off_t) kVoiceBusSegmentSize); ! failure.empty())
            return failure;

        const auto removal = runWithin ({ VT_VOICEBUS, "remove", "B" }, 10.0, 65534 /* nobody */);
        if (removal.status != 1)
            return "remove exited " + std::to_string (removal.status);
        if (removal.err.find ("VellumtoneVoiceBus_B: it belongs to another user") == std::string::npos || removal.err.find ("no segment") != std::string::npos)
            return "remove said: " + removal.err;
        if (! segmentExists ("VellumtoneVoiceBus_B"))
            return "the segment went";

        const auto missing = runWithin ({ VT_VOICEBUS, "remove", "C" }, 10.0);
        return missing.status == 1 && missing.err.find ("no segment VellumtoneVoiceBus_C to remove") != std::string::npos
                   ? "" : "removing a missing segment said: " + missing.err;
    }, 30.0));
}

// voicesend checks the pass-through, and that what it sent reached its bus: a bus its plug-in
// could not open fails the run, with the reason.
TEST (VoicesendTool, ABusThePluginCannotOpenFailsTheRunWithTheReason)
{
    const bool root = ::geteuid() == 0;
    const struct { const char* what; Squatter squatter; bool othersSegment; const char* reason; } cases[] = {
        { "a FIFO", Squatter::fifo, false, "not a regular file" },
        { "another user's segment", Squatter::fifo, true, "another user's" },
    };

    for (const auto& c : cases)
    {
        if (c.othersSegment && ! root)
            continue;

        VT_EXPECT_CHILD_OK (runInPrivateShm ("size=1m,mode=1777", [&c] () -> std::string {
            const std::string name = "VellumtoneVoiceBus_C";
            if (auto failure = c.othersSegment ? makeSegmentFile (name, (off_t) kVoiceBusSegmentSize, 65534) : squat (name, c.squatter);
                ! failure.empty())
                return failure;

            const auto run = runWithin ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "440", "--seconds", "0.2",
                                         "--bus", "C", "--fast" }, 30.0);
            const std::string expected = std::string ("voicesend: nothing was sent on bus C: ") + c.reason;
            return run.status == 1 && run.err.find (expected) != std::string::npos
                       ? "" : "exit " + std::to_string (run.status) + ", said: " + run.err;
        }, 60.0)) << c.what;
    }
}

TEST (VoicesendTool, BadArgumentsExitWithStatus2)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, { "--tone", "440", "--input", "x.wav" }, { "--tone", "loud" }, { "--tone", "440", "--bus", "Q" },
        { "--tone", "440", "--channels", "3" }, { "--tone", "440", "--block", "0" }, { "--tone", "440", "--what" },
        { "--tone", "440", "--pattern", "wobble" }, { "--tone", "440", "--pattern", "vary:512-64" }, { "--tone", "440", "--pattern" },
        { "--tone", "440", "--seed", "-1" }, { "--tone", "440", "--seed", "1.5" }, { "--tone", "440", "--ppm", "fast" },
        { "--tone", "440", "--ppm", "20000" },
    };

    for (auto args : cases)
    {
        args.insert (args.begin(), VT_VOICESEND);
        EXPECT_EQ (run (args), 2) << ::testing::PrintToString (args);
    }
}

TEST (VoicesendTool, StateOutIsThePluginsOwnBlobAndStateInRestoresIt)
{
    const auto first = tempPath ("state1.bin"), second = tempPath ("state2.bin");
    ASSERT_EQ (run ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "100", "--seconds", "0.05", "--fast",
                      "--bus", "F", "--trim", "3.5", "--off", "--state-out", first }), 0);

    const auto blob = readFile (first);
    const std::string expectedXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VellumtoneFX bus=\"5\" enabled=\"0\" gainDb=\"3.5\"/>";
    ASSERT_EQ (blob.size(), expectedXml.size() + 9);
    EXPECT_EQ (std::string (blob.begin(), blob.begin() + 4), "VC2!");
    EXPECT_EQ (std::string (blob.begin() + 8, blob.end() - 1), expectedXml);

    ASSERT_EQ (run ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "100", "--seconds", "0.05", "--fast",
                      "--state-in", first, "--state-out", second }), 0);
    EXPECT_EQ (readFile (second), blob);

    ::unlink (first.c_str());
    ::unlink (second.c_str());
    removeNamedSegment ("VellumtoneVoiceBus_F");
}

class ListenAndRecord : public ::testing::Test
{
protected:
    const std::string wav = tempPath ("listen.wav");
    void TearDown() override { ::unlink (wav.c_str()); }

    /** Checks the WAV header and returns its samples. */
    std::vector<float> samplesOf (double expectedRate)
    {
        const auto bytes = readFile (wav);
        EXPECT_GE (bytes.size(), 58u);
        if (bytes.size() < 58)
            return {};

        EXPECT_EQ (std::string (bytes.begin(), bytes.begin() + 4), "RIFF");
        EXPECT_EQ (le32 (bytes, 4), bytes.size() - 8);
        EXPECT_EQ (std::string (bytes.begin() + 8, bytes.begin() + 12), "WAVE");
        EXPECT_EQ (bytes[20] | bytes[21] << 8, 3) << "IEEE float";
        EXPECT_EQ (bytes[22] | bytes[23] << 8, 1) << "mono";
        EXPECT_EQ (le32 (bytes, 24), (std::uint32_t) expectedRate);
        EXPECT_EQ (bytes[34] | bytes[35] << 8, 32);
        EXPECT_EQ (std::string (bytes.begin() + 50, bytes.begin() + 54), "data");
        const auto dataBytes = le32 (bytes, 54);
        EXPECT_EQ (dataBytes, bytes.size() - 58);
        EXPECT_EQ (le32 (bytes, 46), dataBytes / 4) << "fact chunk frame count";

        std::vector<float> samples (dataBytes / 4);
        if (! samples.empty())
            std::memcpy (samples.data(), bytes.data() + 58, samples.size() * 4);
        return samples;
    }
};

TEST_F (ListenAndRecord, RecordsWhatThePluginSendsBitExact)
{
    removeNamedSegment ("VellumtoneVoiceBus_G");
    const pid_t listener = spawn ({ VT_VOICEBUS, "listen", "G", "--record", wav });
    ASSERT_GT (listener, 0);
    ASSERT_TRUE (busOpened ("VellumtoneVoiceBus_G"));

    // Not an assertion: the listener is stopped below whatever the sender did.
    EXPECT_EQ (run ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "1000", "--seconds", "1", "--rate", "44100",
                      "--block", "441", "--channels", "1", "--bus", "G" }), 0);

    // Every block is published when the sender exits; the listener, woken by each, has read
    // them well within half a second, and is then stopped as a user stops it.
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    ::kill (listener, SIGINT);
    ASSERT_EQ (exitCodeOf (listener), 0);

    const auto samples = samplesOf (44100.0);
    ASSERT_EQ (samples.size(), 44100u);

    for (size_t i = 0; i < samples.size(); ++i)
    {
        const auto expected = (float) (0.5 * std::sin (6.283185307179586476925286766559 * 1000.0 * (double) i / 44100.0));
        ASSERT_EQ (std::memcmp (&expected, &samples[i], 4), 0) << "sample " << i;
    }

    removeNamedSegment ("VellumtoneVoiceBus_G");
}

TEST_F (ListenAndRecord, CtrlCEndsCleanlyWithTheWavFinished)
{
    removeNamedSegment ("VellumtoneVoiceBus_H");
    const pid_t listener = spawn ({ VT_VOICEBUS, "listen", "H", "--record", wav });
    ASSERT_GT (listener, 0);
    ASSERT_TRUE (busOpened ("VellumtoneVoiceBus_H"));   // Ctrl-C once it listens, not while it starts
    ::kill (listener, SIGINT);

    EXPECT_EQ (exitCodeOf (listener), 0);
    EXPECT_TRUE (samplesOf (0.0).empty());
    removeNamedSegment ("VellumtoneVoiceBus_H");
}

TEST (VoicesendTool, SnapshotSavesWhatTheHostedEditorShows)
{
    const auto png = tempPath ("editor.png");
    ASSERT_EQ (run ({ "/usr/bin/env", "-u", "DISPLAY", VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--snapshot", png,
                      "--ticks", "4", "--bus", "F" }), 0);

    const auto bytes = readFile (png);
    ASSERT_GT (bytes.size(), 24u);
    EXPECT_EQ (std::string (bytes.begin() + 1, bytes.begin() + 4), "PNG");
    EXPECT_EQ ((bytes[16] << 24 | bytes[17] << 16 | bytes[18] << 8 | bytes[19]), 320) << "width";
    EXPECT_EQ ((bytes[20] << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23]), 190) << "height";
    ::unlink (png.c_str());
    removeNamedSegment ("VellumtoneVoiceBus_F");
}

namespace
{
    /** The fields of /proc/<pid>/stat that tell a process apart: its name, state and parent. */
    struct ProcessEntry { std::string name; char state = 0; pid_t parent = 0; };

    std::optional<ProcessEntry> processEntry (pid_t pid)
    {
        const auto text = vellumtone::test::procStat (pid);
        const auto open = text.find ('('), close = text.rfind (')');

        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
            return std::nullopt;

        return ProcessEntry { text.substr (open + 1, close - open - 1), text[close + 2],
                              (pid_t) std::atol (text.c_str() + close + 4) };
    }

    /** A child of `parent` named `name`, waited for up to 20 s: its pid, or -1. */
    pid_t childNamed (pid_t parent, const std::string& name)
    {
        for (int i = 0; i < 2000; ++i, std::this_thread::sleep_for (std::chrono::milliseconds (10)))
            for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
            {
                const auto pid = (pid_t) std::atol (entry.path().filename().c_str());

                if (const auto e = pid > 0 ? processEntry (pid) : std::nullopt; e && e->parent == parent && e->name == name)
                    return pid;
            }

        return -1;
    }

    bool running (pid_t pid, const std::string& name)
    {
        const auto e = processEntry (pid);
        return e && e->name == name && e->state != 'Z';
    }

    /** An X server of the test's own, on the first of voicesend's display numbers that it can
        take, ended with the test. */
    struct OwnXServer
    {
        OwnXServer()
        {
            for (int n = vellumtone::firstOwnDisplay; n <= vellumtone::lastOwnDisplay && number < 0; ++n)
            {
                // -displayfd names the number once the server is ready; it ends if the number is taken.
                pid = spawnProcess ({ "Xvfb", ":" + std::to_string (n), "-displayfd", "1", "-nolisten", "tcp" }, numberFile.c_str());
                if (pid <= 0)
                    return;

                for (int i = 0; i < 2000 && number < 0 && running (pid, "Xvfb"); ++i, std::this_thread::sleep_for (std::chrono::milliseconds (10)))
                {
                    if (const auto bytes = readFile (numberFile); ! bytes.empty() && bytes.back() == '\n')
                        number = std::atoi (std::string (bytes.begin(), bytes.end()).c_str());
                }

                if (number < 0)
                {
                    ::kill (pid, SIGTERM);
                    exitCodeOf (pid);
                    pid = -1;
                }
            }
        }

        ~OwnXServer()
        {
            if (pid > 0)
            {
                ::kill (pid, SIGTERM);
                exitCodeOf (pid);
            }
            ::unlink (numberFile.c_str());
        }

        inline static int made = 0;
        const std::string numberFile = tempPath (("xserver" + std::to_string (made++)).c_str());
        pid_t pid = -1;
        int number = -1;   // its display number once it is ready
    };
}

// Other X servers hold the display numbers voicesend tries first, and several snapshots start
// their own servers at once, to end one after another: each finds one of its own, which no
// other's end takes away.
TEST (VoicesendTool, SnapshotsBesideOtherXServersEachGetAServerOfTheirOwn)
{
    const OwnXServer first, second;
    ASSERT_GE (first.number, 0);
    ASSERT_GE (second.number, 0);

    std::vector<std::pair<std::string, pid_t>> snapshots;
    for (int i = 0; i < 6; ++i)
    {
        const auto png = tempPath (("beside" + std::to_string (i) + ".png").c_str());
        snapshots.push_back ({ png, spawn ({ "/usr/bin/env", "-u", "DISPLAY", VT_VOICESEND, "--plugin", VT_VST3_BUNDLE,
                                             "--snapshot", png, "--ticks", std::to_string (2 + 3 * i),
                                             "--bus", std::string (1, (char) ('B' + i)) }) });
        ASSERT_GT (snapshots.back().second, 0);
    }

    for (const auto& [png, pid] : snapshots)
    {
        EXPECT_EQ (exitCodeOf (pid), 0) << png;
        const auto bytes = readFile (png);
        EXPECT_TRUE (bytes.size() > 24 && std::string (bytes.begin() + 1, bytes.begin() + 4) == "PNG") << png;
        ::unlink (png.c_str());
    }

    EXPECT_TRUE (running (first.pid, "Xvfb") && running (second.pid, "Xvfb")) << "the other servers are left alone";
}

// However voicesend ends, the X server it started for the snapshot ends with it: a killed
// process runs no exit handler.
TEST (VoicesendTool, TheSnapshotsXServerEndsWhenVoicesendIsKilled)
{
    const auto png = tempPath ("killed.png");
    const pid_t sender = spawn ({ "/usr/bin/env", "-u", "DISPLAY", VT_VOICESEND, "--plugin", VT_VST3_BUNDLE,
                                  "--snapshot", png, "--ticks", "1000", "--bus", "E" });
    ASSERT_GT (sender, 0);
    const pid_t server = childNamed (sender, "Xvfb");
    ASSERT_GT (server, 0) << "voicesend started no X server";
    std::this_thread::sleep_for (std::chrono::milliseconds (500));   // up and serving the editor

    ::kill (sender, SIGKILL);
    EXPECT_EQ (exitCodeOf (sender), 128 + SIGKILL);

    bool ended = false;
    for (int i = 0; i < 200 && ! ended; ++i, std::this_thread::sleep_for (std::chrono::milliseconds (10)))
        ended = ! running (server, "Xvfb");

    EXPECT_TRUE (ended) << "the X server outlived voicesend by 2 s";
    if (! ended)
        ::kill (server, SIGTERM);   // not left behind on the machine
    ::unlink (png.c_str());
}

// A full /dev/shm: the tools, and the plug-in hosted in voicesend, must fail to open a bus
// rather than die of SIGBUS on their first store, and say so in their exit status. Each case
// gets a small tmpfs of its own.
TEST (FullShm, ToolsAndTheHostedPluginSurviveAFullDevShm)
{
    const std::vector<std::string> sendOnC = { VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "440",
                                               "--seconds", "1", "--bus", "C", "--fast" };
    const struct { const char* tmpfs; std::vector<std::string> args; int expectedStatus; const char* says; } cases[] = {
        { "size=64k", sendOnC, 1, "nothing was sent on bus C: full" },    // no room for bus A (mapped at construction) nor C
        { "size=200k", sendOnC, 1, "nothing was sent on bus C: full" },   // room for A, not for C
        { "size=64k", { VT_VOICEBUS, "listen", "C", "--seconds", "0.3" }, 1, "/dev/shm is full" },
    };

    for (const auto& c : cases)
    {
        VT_EXPECT_CHILD_OK (runInPrivateShm (c.tmpfs, [&] () -> std::string {
            const auto finished = runWithin (c.args, 30.0);
            return finished.status == c.expectedStatus && finished.err.find (c.says) != std::string::npos
                       ? "" : "exit status " + std::to_string (finished.status) + ", said: " + finished.err;
        })) << c.tmpfs << " " << ::testing::PrintToString (c.args);
    }
}

TEST (VoicebusTool, StatusWatchShowsTheSendersDriftAndListenSumsItUp)
{
    removeNamedSegment ("VellumtoneVoiceBus_F");
    const pid_t sender = spawn ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "440", "--seconds", "14", "--bus", "F" });
    ASSERT_GT (sender, 0);
    ASSERT_TRUE (busOpened ("VellumtoneVoiceBus_F"));   // sending, however long the plug-in took to load

    // status --watch keeps its passive readers between refreshes, so once the arrivals span
    // enough seconds to tell the sender's clock (eight whole seconds, and some more of its
    // floor) it says how that clock runs; it is ended as a user ends it, with Ctrl-C.
    const auto table = tempPath ("status.txt"), summary = tempPath ("listen.txt");
    const std::string watch = std::string ("timeout --preserve-status -s INT 12 ") + VT_VOICEBUS + " status --watch > " + table;
    const std::string listen = std::string (VT_VOICEBUS) + " listen F --seconds 11.9 > " + summary + " 2>/dev/null";
    std::thread listener ([&] { EXPECT_EQ (std::system (listen.c_str()), 0); });
    EXPECT_EQ (std::system (watch.c_str()), 0);
    listener.join();
    EXPECT_EQ (exitCodeOf (sender), 0);

    const auto tableBytes = readFile (table), summaryBytes = readFile (summary);
    const std::string tableText (tableBytes.begin(), tableBytes.end()), summaryText (summaryBytes.begin(), summaryBytes.end());
    const auto lastRowF = tableText.rfind ("\nF ");
    ASSERT_NE (lastRowF, std::string::npos) << tableText;
    const auto row = tableText.substr (lastRowF + 1, tableText.find ('\n', lastRowF + 1) - lastRowF - 1);
    EXPECT_NE (row.find (" ppm \u00b1"), std::string::npos) << "the drift with its uncertainty: " << row;
    EXPECT_NE (row.find ("alive"), std::string::npos) << row;
    EXPECT_NE (summaryText.find (" lost, peak -6.0 dB, drift "), std::string::npos) << summaryText;
    EXPECT_NE (summaryText.find (" ppm \u00b1"), std::string::npos) << summaryText;
    EXPECT_NE (summaryText.find (", looks per block "), std::string::npos) << summaryText;
    EXPECT_NE (summaryText.find ("/s\n"), std::string::npos) << "wake-ups per second end the line: " << summaryText;

    ::unlink (table.c_str());
    ::unlink (summary.c_str());
}

// `voicebus status --json`: one JSON object with a member per bus, A to H in order. A bus with a
// sender names it (its id, its rate, alive), with its receiver and the state of the sender's
// clock; a bus that a reader made and nobody sends on has a receiver, no sender, and a clock
// that is not known; an absent bus has neither. (The bridged bus is PipeWireSource's, which has a bridge running.)
TEST (VoicebusTool, StatusJsonDescribesEveryBus)
{
    for (const char* name : { "VellumtoneVoiceBus_F", "VellumtoneVoiceBus_G", "VellumtoneVoiceBus_H" })
        removeNamedSegment (name);

    // No bridge of the user's is listed, nor a stale announcement of theirs removed.
    const std::string runtime = tempPath ("runtime");
    ASSERT_EQ (::mkdir (runtime.c_str(), 0700), 0);
    const char* const userRuntime = std::getenv ("XDG_RUNTIME_DIR");
    const std::string keptRuntime = userRuntime != nullptr ? userRuntime : "";
    ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    const pid_t sender = spawn ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "440", "--rate", "44100", "--seconds", "8", "--bus", "F" });
    ASSERT_GT (sender, 0);
    ASSERT_TRUE (busOpened ("VellumtoneVoiceBus_F"));
    voicebus_reader* reader = nullptr;
    ASSERT_EQ (voicebus_open ('G', &reader), VOICEBUS_OK);

    // The sender's first block, however long the plug-in took to start.
    nlohmann::json status, f;
    for (int i = 0; i < 50 && ! (f.is_object() && f["sender"].is_object() && f["sender"]["alive"] == true); ++i)
    {
        const auto ran = runWithin ({ VT_VOICEBUS, "status", "--json" }, 10.0);
        ASSERT_EQ (ran.status, 0) << ran.err;
        status = nlohmann::json::parse (ran.out, nullptr, false);
        ASSERT_TRUE (status.is_object()) << "one JSON object: " << ran.out;
        ASSERT_TRUE (status["buses"].is_array() && status["buses"].size() == 8) << ran.out;
        f = status["buses"][5];
    }
    voicebus_close (reader);
    ::kill (sender, SIGINT);
    exitCodeOf (sender);
    ::setenv ("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
    if (userRuntime == nullptr)
        ::unsetenv ("XDG_RUNTIME_DIR");
    std::filesystem::remove_all (runtime);

    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ (status["buses"][i]["bus"], std::string (1, (char) ('A' + i))) << status.dump (2);

    ASSERT_TRUE (f["sender"].is_object()) << f.dump (2);
    EXPECT_EQ (f["segment"], "present");
    EXPECT_EQ (f["format"], "ok");
    EXPECT_TRUE (f["problem"].is_null());
    EXPECT_EQ (f["sender"]["rate"], 44100.0);
    EXPECT_EQ (f["sender"]["alive"], true);
    EXPECT_EQ (f["sender"]["id"].get<std::string>().rfind ("0x", 0), 0u) << f.dump (2);
    EXPECT_EQ (f["sender"]["id"].get<std::string>().size(), 18u) << f.dump (2);
    EXPECT_TRUE (f["sender"]["write_index"].is_number_unsigned() && f["sender"]["blocks"].is_number_unsigned()) << f.dump (2);
    EXPECT_TRUE (f["receiver"].is_object() && f["receiver"]["alive"].is_boolean()) << f.dump (2);
    ASSERT_TRUE (f["drift"].is_object()) << f.dump (2);
    // A tenth of a second of arrivals tells no clock yet: the state says why, with no figure.
    EXPECT_EQ (f["drift"]["state"], "too_short") << f.dump (2);
    EXPECT_TRUE (f["drift"]["why"].is_string() && f["drift"]["ppm"].is_null() && f["drift"]["uncertainty_ppm"].is_null()) << f.dump (2);
    EXPECT_EQ (f["bridges"], nlohmann::json::array());

    const auto& g = status["buses"][6];
    EXPECT_EQ (g["segment"], "present") << g.dump (2);
    EXPECT_TRUE (g["sender"].is_null()) << g.dump (2);
    EXPECT_EQ (g["receiver"]["alive"], true) << g.dump (2);
    EXPECT_NE (g["drift"]["state"], "known") << g.dump (2);
    EXPECT_TRUE (g["drift"]["why"].is_string() && g["drift"]["ppm"].is_null()) << g.dump (2);

    const auto& h = status["buses"][7];
    EXPECT_EQ (h["segment"], "absent") << h.dump (2);
    for (const char* none : { "format", "sender", "receiver", "drift" })
        EXPECT_TRUE (h[none].is_null()) << none << ": " << h.dump (2);
    EXPECT_EQ (h["bridges"], nlohmann::json::array());
}

// The README's demo: 3 s of tone while `voicebus listen` runs 4 s. So few arrivals cannot tell
// the sender's clock within what the library promises, so the summary names why it has no
// drift instead of showing a figure.
TEST (VoicebusTool, ListenSaysWhyAThreeSecondSenderHasNoDriftYet)
{
    removeNamedSegment ("VellumtoneVoiceBus_A");
    const auto summary = tempPath ("listen.txt");
    const std::string listen = std::string (VT_VOICEBUS) + " listen A --seconds 4 > " + summary + " 2>/dev/null";
    std::thread listener ([&] { EXPECT_EQ (std::system (listen.c_str()), 0); });
    EXPECT_TRUE (busOpened ("VellumtoneVoiceBus_A"));
    EXPECT_EQ (run ({ VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--tone", "440", "--seconds", "3", "--bus", "A" }), 0);
    listener.join();

    const auto bytes = readFile (summary);
    const std::string text (bytes.begin(), bytes.end());
    EXPECT_NE (text.find (" lost, peak -6.0 dB, drift unknown ("), std::string::npos) << text;
    EXPECT_EQ (text.find (" ppm"), std::string::npos) << "a figure from 3 s of arrivals: " << text;
    EXPECT_NE (text.find ("), looks per block "), std::string::npos) << text;

    ::unlink (summary.c_str());
    removeNamedSegment ("VellumtoneVoiceBus_A");
}
