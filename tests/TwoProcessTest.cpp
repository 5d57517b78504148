// A child process sends through the real .vst3 (hosted by voicesend, as a DAW would) while
// this process reads the ring as the receiver and checks every sample, bit for bit.

#include "voicebus.h"
#include "voicebus/VoiceBusMapping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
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
}

class TwoProcesses : public ::testing::TestWithParam<Run> {};

TEST_P (TwoProcesses, ReceiverGetsTheTrimmedMonoMixBitExact)
{
    const auto run = GetParam();
    const std::string name = std::string (kVoiceBusNamePrefix) + run.bus;
    constexpr double rate = 48000.0, hz = 440.0;
    constexpr long expectedSamples = 48000;

    // Start clean, then be there first as a receiver (the reader library prepares the segment),
    // so the stream is read from its very first sample.
    removeNamedSegment (name.c_str());
    voicebus_reader* opened = nullptr;
    ASSERT_EQ (voicebus_open_named (name.c_str(), 0, &opened), VOICEBUS_OK);
    const std::unique_ptr<voicebus_reader, void (*) (voicebus_reader*)> reader (opened, voicebus_close);
    std::vector<float> received, block (kVoiceBusRingSize);

    const std::string channels = std::to_string (run.channels);
    std::vector<std::string> args = { VT_VOICESEND, "--plugin", VT_VST3_BUNDLE, "--bus", run.bus, "--tone", "440",
                                      "--seconds", "1", "--rate", "48000", "--block", "480",
                                      "--channels", channels, "--trim", run.trim };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    pid_t child = 0;
    ASSERT_EQ (::posix_spawn (&child, VT_VOICESEND, nullptr, nullptr, argv.data(), environ), 0);

    int status = 0;
    auto readAll = [&] {
        const long n = voicebus_read (reader.get(), block.data(), (long) block.size());
        received.insert (received.end(), block.begin(), block.begin() + std::max (n, 0L));
    };

    while (::waitpid (child, &status, WNOHANG) == 0)
    {
        voicebus_wait (reader.get(), 1, 10);
        readAll();
    }

    readAll();
    voicebus_stats stats {};
    voicebus_get_stats (reader.get(), &stats, sizeof (stats));
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "voicesend reports the pass-through verdict in its exit status";

    EXPECT_EQ (stats.lost, 0u);
    EXPECT_EQ (stats.sample_rate, rate);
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
    removeNamedSegment (name.c_str());
}

INSTANTIATE_TEST_SUITE_P (Runs, TwoProcesses,
                          ::testing::Values (Run { "G", 2, "-6", -6.0f }, Run { "H", 1, "0", 0.0f }),
                          [] (const auto& testParam) {
                              return std::string ("bus") + testParam.param.bus
                                  + (testParam.param.channels == 2 ? "_stereo" : "_mono");
                          });
