// The suite never touches a user's real voice buses. Live segments of our format stand on
// buses A to H, as a running session leaves them; the test programs that load the real plug-in
// or run the tools on real bus names then run beside them, and must pass and leave every byte
// of them as it was. All of it happens in a /dev/shm of this test's own, so the live segments
// here are planted ones, never a user's.

#include "PrivateShm.h"
#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    /** Runs program with its output going to outputPath. */
    int runQuietly (const char* program, const std::string& outputPath)
    {
        char* argv[] = { const_cast<char*> (program), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        pid_t pid = -1;
        const int rc = ::posix_spawn (&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy (&actions);

        if (rc != 0)
            return -1;

        int status = 0;
        ::waitpid (pid, &status, 0);
        return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }

    struct LiveBus
    {
        std::string name;
        ino_t inode = 0;
        std::vector<unsigned char> bytes;
    };

    ino_t inodeOf (const std::string& name)
    {
        struct stat info {};
        return ::stat (("/dev/shm/" + name).c_str(), &info) == 0 ? info.st_ino : 0;
    }
}

TEST (RealBuses, LiveSegmentsOnAToHSurviveTheTestsThatUseRealNames)
{
    VT_EXPECT_CHILD_OK (runInPrivateShm ("size=64m", [] () -> std::string {
        std::vector<LiveBus> live;
        std::vector<NamedSegment> held (kNumVoiceBuses);   // held open, as the session holds them

        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
        {
            const std::string name = std::string (kVoiceBusNamePrefix) + voiceBusLetter (bus);

            if (openNamedSegment (name.c_str(), kVoiceBusSegmentSize, held[(size_t) bus]) != SegmentOpenResult::created)
                return "could not plant " + name;

            auto& segment = *static_cast<VoiceBusSegment*> (held[(size_t) bus].data());
            initialiseSegment (segment);
            segment.header.writeIndex = 1000u + (unsigned) bus;
            segment.header.blockCounter = 10;
            segment.header.senderId = 0x1234567u + 2u * (unsigned) bus;
            segment.header.receiverHeartbeat = 77;
            segment.header.sampleRate = 48000.0;
            for (std::uint32_t i = 0; i < kVoiceBusRingSize; ++i)
                segment.ring[i] = (float) (i % 97) / 97.0f;

            const auto* bytes = static_cast<const unsigned char*> (held[(size_t) bus].data());
            live.push_back ({ name, inodeOf (name), { bytes, bytes + kVoiceBusSegmentSize } });
        }

        // Their output is kept aside and shown only when one fails.
        const std::string output = "/tmp/vt_isolation_" + std::to_string (::getpid()) + ".log";

        for (const char* program : { VT_TOOL_TESTS, VT_VST3_HOST_TESTS, VT_VST3_FACTORY_TESTS })
        {
            const int status = runQuietly (program, output);
            std::ifstream in (output);
            const std::string text { std::istreambuf_iterator<char> (in), {} };
            ::unlink (output.c_str());

            if (status != 0)
                return std::string (program) + " failed beside live buses (exit status " + std::to_string (status) + "):\n"
                     + text.substr (text.size() > 6000 ? text.size() - 6000 : 0);
        }

        for (int bus = 0; bus < kNumVoiceBuses; ++bus)
        {
            const auto& before = live[(size_t) bus];

            if (inodeOf (before.name) != before.inode)
                return before.name + " was removed or replaced";

            if (std::memcmp (held[(size_t) bus].data(), before.bytes.data(), kVoiceBusSegmentSize) != 0)
                return before.name + " was changed";
        }

        return {};
    }));
}
