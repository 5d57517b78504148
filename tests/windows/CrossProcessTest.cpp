// Two Windows processes under one Wine prefix: this one is the receiver; a child of it loads
// the built module and sends a tone through it. The receiver finds the named mapping already
// there, reads the ring bit-exact, and after both have let go the mapping is gone.

#define INIT_CLASS_IID
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "LiveBusGuard.h"
#include "RawVst3Host.h"
#include "RingCursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 480;
    constexpr int numBlocks = 150;   // 1.5 s, paced
    const char* const busName = "VellumtoneVoiceBus_A";

    float tone (std::uint32_t k)
    {
        return (float) (0.5 * std::sin (6.283185307179586476925286766559 * 440.0 * (double) k / rate));
    }

    /** The child: the plug-in sending 440 Hz on both channels, paced like a live host. */
    int sendTone()
    {
        LoadedModule module;

        if (! module.ok())
            return 2;

        auto* factory = module.getFactory();
        int result = 0;
        {
            StereoProcessor plugin (*factory, rate, blockSize);

            if (! plugin.ready)
                return 3;

            std::vector<float> left (blockSize), right (blockSize), outLeft (blockSize), outRight (blockSize);
            std::uint32_t k = 0;

            for (int b = 0; b < numBlocks && result == 0; ++b)
            {
                for (int i = 0; i < blockSize; ++i, ++k)
                    left[(size_t) i] = right[(size_t) i] = tone (k);

                if (! plugin.process (left.data(), right.data(), outLeft.data(), outRight.data(), blockSize)
                    || std::memcmp (outLeft.data(), left.data(), sizeof (float) * blockSize) != 0)
                    result = 4;

                ::Sleep (10);
            }
        }

        factory->release();
        return result;
    }
}

TEST (WineCrossProcess, ReceiverReadsWhatTheHostedPluginSends)
{
    char self[MAX_PATH] = {};
    ASSERT_GT (::GetModuleFileNameA (nullptr, self, MAX_PATH), 0u);
    std::string commandLine ("\"");   // appended: GCC 12 warns falsely (-Wrestrict) on a literal + a temporary
    commandLine.append (self).append ("\" --send");

    STARTUPINFOA startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION child {};
    ASSERT_TRUE (::CreateProcessA (nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));

    // Wait for the plug-in to map its bus: it is constructed on bus A.
    HANDLE existing = nullptr;
    for (int i = 0; i < 1000 && existing == nullptr; ++i)
    {
        existing = ::OpenFileMappingA (FILE_MAP_ALL_ACCESS, FALSE, busName);
        if (existing == nullptr)
            ::Sleep (10);
    }
    ASSERT_NE (existing, nullptr) << "the sender never created the bus";
    ::CloseHandle (existing);

    // The receiver's open, as the companion application makes it.
    HANDLE mapping = ::CreateFileMappingA (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, (DWORD) kVoiceBusSegmentSize, busName);
    ASSERT_NE (mapping, nullptr);
    EXPECT_EQ (::GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    auto* segment = static_cast<VoiceBusSegment*> (::MapViewOfFile (mapping, FILE_MAP_ALL_ACCESS, 0, 0, kVoiceBusSegmentSize));
    ASSERT_NE (segment, nullptr);

    for (int i = 0; i < 500 && headerWord (segment->header.magic).load() != kVoiceBusMagic; ++i)
        ::Sleep (2);
    ASSERT_EQ (headerWord (segment->header.magic).load(), kVoiceBusMagic);

    RingCursor reader (*segment);
    std::uint64_t checked = 0, wrong = 0;
    std::vector<float> samples (kVoiceBusRingSize);

    auto readSome = [&]
    {
        // What was delivered ends right before the cursor's position.
        const std::uint32_t count = reader.read (samples.data(), kVoiceBusRingSize, 4096);
        std::uint32_t k = reader.position() - count;

        for (std::uint32_t i = 0; i < count; ++i, ++k)
        {
            const float expected = tone (k);
            wrong += std::memcmp (&expected, &samples[i], sizeof (float)) != 0 ? 1u : 0u;
            ++checked;
        }
    };

    while (::WaitForSingleObject (child.hProcess, 0) == WAIT_TIMEOUT)
    {
        readSome();
        ::Sleep (2);
    }
    readSome();

    DWORD exitCode = 1;
    ::GetExitCodeProcess (child.hProcess, &exitCode);
    ::CloseHandle (child.hThread);
    ::CloseHandle (child.hProcess);
    EXPECT_EQ (exitCode, 0u) << "the sender's own checks (module, processor, pass-through)";

    EXPECT_GT (checked, 24000u) << "at least half a second of the tone";
    EXPECT_EQ (reader.lost, 0u);
    EXPECT_EQ (wrong, 0u) << "of " << checked << " samples";
    EXPECT_EQ (segment->header.sampleRate, rate);

    ::UnmapViewOfFile (segment);
    ::CloseHandle (mapping);

    HANDLE after = ::OpenFileMappingA (FILE_MAP_ALL_ACCESS, FALSE, busName);
    EXPECT_EQ (after, nullptr) << "the mapping outlived its last holder";
    if (after != nullptr)
        ::CloseHandle (after);
}

int main (int argc, char** argv)
{
    if (argc > 1 && std::string (argv[1]) == "--send")
        return sendTone();

    ::testing::InitGoogleTest (&argc, argv);

    if (! GTEST_FLAG_GET (list_tests))
        if (const int skip = refuseBesideLiveBuses(); skip != 0)
            return skip;

    return RUN_ALL_TESTS();
}
