// A child process sends through the real .vst3 (hosted by voicesend, as a DAW would) while
// this process reads the ring as the receiver and checks every sample, bit for bit.

#include "voicebus.h"
#include "voicebus/VoiceBusMapping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace vellumtone;

namespace
{
    struct Run
    {
        const char* bus;
        int channels;
        const char* trim;
        float trimDb;
    };

    /** The tone voicesend generates: the same on every channel. */
    float tone (double hz, double rate, long i)
    {
        return (float) (0.5 * std::sin (6.283185307179586476925286766559 * hz * (double) i / rate));
    }

    struct Received
    {
        std::vector<float> samples;
        voicebus_stats stats {};
        int exitStatus = -1;   // voicesend's, or -1 when it did not exit
        std::string said;      // what it printed
    };

    /** Runs voicesend with args after --plugin and --bus, and reads bus name as its receiver
        from the very first sample until it ends. */
    Received receiveFromVoicesend (const char* bus, const std::vector<std::string>& options)
    {
        const std::string name = std::string (kVoiceBusNamePrefix) + bus;
        Received r;

        // Start clean, then be there first as a receiver (the reader library prepares the
        // segment), so the stream is read from its very first sample.
        removeNamedSegment (name.c_str());
        voicebus_reader* opened = nullptr;
        EXPECT_EQ (voicebus_open_named (name.c_str(), 0, &opened), VOICEBUS_OK);
        if (opened == nullptr)
            return r;
        const std::unique_ptr<voicebus_reader, void (*) (voicebus_reader*)> reader (opened, voicebus_close);
        std::vector<float> block (kVoiceBusRingSize);

        std::vector<std::string> args = { VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--bus", bus };
        args.insert (args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        const std::string outPath = "/tmp/vt_two_process_" + std::to_string (::getpid()) + "_out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = 0;
        EXPECT_EQ (::posix_spawn (&child, VT_VOICESEND, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy (&actions);
        if (child <= 0)
            return r;

        int status = 0;
        auto readAll = [&] {
            const long n = voicebus_read (reader.get(), block.data(), (long) block.size());
            r.samples.insert (r.samples.end(), block.begin(), block.begin() + std::max (n, 0L));
        };

        while (::waitpid (child, &status, WNOHANG) == 0)
        {
            voicebus_wait (reader.get(), 1, 10);
            readAll();
        }

        readAll();
        voicebus_get_stats (reader.get(), &r.stats, sizeof (r.stats));
        if (WIFEXITED (status))
            r.exitStatus = WEXITSTATUS (status);
        std::ifstream out (outPath);
        r.said.assign (std::istreambuf_iterator<char> (out), {});
        ::unlink (outPath.c_str());
        removeNamedSegment (name.c_str());
        return r;
    }
}

class TwoProcesses : public ::testing::TestWithParam<Run> {};

TEST_P (TwoProcesses, ReceiverGetsTheTrimmedMonoMixBitExact)
{
    const auto run = GetParam();
    constexpr double rate = 48000.0, hz = 440.0;
    constexpr long expectedSamples = 48000;

    const auto got = receiveFromVoicesend (run.bus, { "--tone", "440", "--seconds", "1", "--rate", "48000", "--block", "480",
                                                      "--channels", std::to_string (run.channels), "--trim", run.trim });
    const auto& received = got.samples;
    EXPECT_EQ (got.exitStatus, 0) << "voicesend reports the pass-through verdict in its exit status";

    EXPECT_EQ (got.stats.lost, 0u);
    EXPECT_EQ (got.stats.sample_rate, rate);
    ASSERT_EQ ((long) received.size(), expectedSamples);

    const float g = std::pow (10.0f, run.trimDb * 0.05f);
    long mismatches = 0;

    for (long i = 0; i < expectedSamples; ++i)
    {
        const float s = tone (hz, rate, i);
        float mono = run.channels == 2 ? (s + s) * 0.5f : s;

        if (std::abs (g - 1.0f) > 0.001f)
            mono *= g;

        if (std::memcmp (&mono, &received[(size_t) i], sizeof (float)) != 0 && mismatches++ < 5)
            ADD_FAILURE() << "sample " << i << ": expected " << mono << ", received " << received[(size_t) i];
    }

    EXPECT_EQ (mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P (Runs, TwoProcesses,
                          ::testing::Values (Run { "G", 2, "-6", -6.0f }, Run { "H", 1, "0", 0.0f }),
                          [] (const auto& testParam) {
                              return std::string ("bus") + testParam.param.bus
                                  + (testParam.param.channels == 2 ? "_stereo" : "_mono");
                          });

// However the host calls the plug-in (late, in bursts, in blocks of changing size, after a
// stall, on a clock running fast or slow), every sample reaches the receiver bit for bit, in
// order, none lost.
struct HostCall
{
    const char* name;
    std::vector<std::string> options;
    const char* blocks;   // how voicesend sums up the blocks it played
};

class HostPatterns : public ::testing::TestWithParam<HostCall> {};

TEST_P (HostPatterns, EverySampleArrivesBitExactInOrder)
{
    constexpr double rate = 48000.0, hz = 440.0;
    constexpr long expectedSamples = 48000;

    std::vector<std::string> options = { "--tone", "440", "--seconds", "1", "--rate", "48000", "--block", "480", "--channels", "1" };
    options.insert (options.end(), GetParam().options.begin(), GetParam().options.end());
    const auto got = receiveFromVoicesend ("E", options);

    EXPECT_EQ (got.exitStatus, 0) << "voicesend reports the pass-through verdict in its exit status";
    EXPECT_NE (got.said.find (GetParam().blocks), std::string::npos) << got.said;
    EXPECT_EQ (got.stats.lost, 0u);
    EXPECT_EQ (got.stats.sample_rate, rate);
    ASSERT_EQ ((long) got.samples.size(), expectedSamples);

    long mismatches = 0;
    for (long i = 0; i < expectedSamples; ++i)
    {
        const float s = tone (hz, rate, i);
        if (std::memcmp (&s, &got.samples[(size_t) i], sizeof (float)) != 0 && mismatches++ < 5)
            ADD_FAILURE() << "sample " << i << ": expected " << s << ", received " << got.samples[(size_t) i];
    }
    EXPECT_EQ (mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P (Patterns, HostPatterns,
                          ::testing::Values (HostCall { "steady", { "--pattern", "steady" }, "voicesend: 100 blocks of up to 480 samples" },
                                             HostCall { "jitter2ms", { "--pattern", "jitter:2" }, "voicesend: 100 blocks of up to 480 samples" },
                                             HostCall { "burst4", { "--pattern", "burst:4" }, "voicesend: 100 blocks of up to 480 samples" },
                                             HostCall { "burst8", { "--pattern", "burst:8" }, "voicesend: 100 blocks of up to 480 samples" },
                                             HostCall { "vary64to1024", { "--pattern", "vary:64-1024", "--seed", "7" }, " blocks of up to 1024 samples" },
                                             HostCall { "stall100msEvery300ms", { "--pattern", "stall:0.3:100" }, "voicesend: 100 blocks of up to 480 samples" },
                                             HostCall { "jitterFast200ppm", { "--pattern", "jitter:2", "--ppm", "200" }, "voicesend: 100 blocks of up to 480 samples" },
                                             HostCall { "varySlow200ppm", { "--pattern", "vary:64-1024", "--ppm", "-200" }, " blocks of up to 1024 samples" }),
                          [] (const auto& testParam) { return std::string (testParam.param.name); });
