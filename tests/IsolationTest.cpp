// The suite never touches a user's real voice buses. Live segments of our format stand on
// buses A to H, as a running session leaves them; the test programs that load the real plug-in
// or run the tools on real bus names then run beside them, and must pass and leave every byte
// of them as it was. All of it happens in a /dev/shm of this test's own, so the live segments
// here are planted ones, never a user's.

#include "PrivateShm.h"
#include "voicebus/NamedSegment.h"
#include "voicebus/VoiceBusFormat.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
    /** Runs argv[0] (looked up in PATH) with its output going to outputPath. */
    int runQuietly (std::vector<const char*> args, const std::string& outputPath)
    {
        args.push_back (nullptr);
        auto* const* argv = const_cast<char* const*> (args.data());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        pid_t pid = -1;
        const int rc = ::posix_spawnp (&pid, argv[0], &actions, nullptr, argv, environ);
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

    std::string readFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), {} };
    }

    /** In a forked child: makes every later unshare() fail with EPERM, as it does where no
        namespace may be made (a container, a locked-down machine). */
    bool forbidNamespaces()
    {
       #if defined (__x86_64__)
        struct sock_filter filter[] = {
            BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (struct seccomp_data, arch)),
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (struct seccomp_data, nr)),
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };
        return ::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            && ::prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
       #else
        return false;
       #endif
    }
}

TEST (RealBuses, AProgramThatCannotIsolateItselfReportsASkip)
{
    // Where no private /dev/shm can be made, the programs must not run on the real buses, and
    // must not report a pass either: they exit with ctest's skip code and say why.
    const std::string output = "/tmp/vt_isolation_skip_" + std::to_string (::getpid()) + ".log";
    const pid_t child = ::fork();

    if (child == 0)
    {
        if (! forbidNamespaces())
            ::_exit (126);

        const int fd = ::open (output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (fd, 1);
        ::dup2 (fd, 2);
        ::execl (VT_TOOL_TESTS, VT_TOOL_TESTS, (char*) nullptr);
        ::_exit (127);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    const std::string text = readFile (output);
    ::unlink (output.c_str());

    if (WIFEXITED (status) && WEXITSTATUS (status) == 126)
        GTEST_SKIP() << "no seccomp filter could be installed here";

    ASSERT_TRUE (WIFEXITED (status)) << text;
    EXPECT_EQ (WEXITSTATUS (status), 77) << text;
    EXPECT_NE (text.find ("SKIPPED: these tests need a private /dev/shm (unshare"), std::string::npos) << text;
}

TEST (RealBuses, ProgramsRunByHandLeaveTheUsersSettingsAlone)
{
    // A user's settings.json without a session id: a plug-in that reached it would rewrite it.
    char home[] = "/tmp/vt-isolation-home-XXXXXX";
    ASSERT_NE (::mkdtemp (home), nullptr);
    const std::string config = std::string (home) + "/.config";
    const std::string settings = config + "/Vellumtone/settings.json";
    std::filesystem::create_directories (config + "/Vellumtone");
    const std::string original = "{ \"uiScale\": 125 }\n";
    std::ofstream (settings, std::ios::binary) << original;

    const std::string output = std::string (home) + "/run.log";
    std::vector<std::string> failures;

    // As a user runs them by hand: their own HOME and XDG_CONFIG_HOME, nothing from ctest.
    const std::vector<std::vector<const char*>> programs = {
        { VT_TOOL_TESTS }, { VT_VST3_HOST_TESTS }, { "xvfb-run", "-a", "-n", VT_ISOLATION_XVFB_RUN_DISPLAY, VT_VST3_EDITOR_TESTS },
    };

    for (const auto& program : programs)
    {
        const pid_t child = ::fork();

        if (child == 0)
        {
            ::setenv ("HOME", home, 1);
            ::setenv ("XDG_CONFIG_HOME", config.c_str(), 1);
            ::_exit (runQuietly (program, output));
        }

        int status = 0;
        ::waitpid (child, &status, 0);

        if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            failures.push_back (std::string (program.back()) + " failed:\n" + readFile (output));

        EXPECT_EQ (readFile (settings), original) << program.back() << " changed the user's settings.json";
        EXPECT_EQ (std::distance (std::filesystem::directory_iterator (config + "/Vellumtone"), {}), 1)
            << program.back() << " wrote beside the user's settings.json";
    }

    std::filesystem::remove_all (home);

    for (const auto& failure : failures)
        ADD_FAILURE() << failure.substr (failure.size() > 6000 ? failure.size() - 6000 : 0);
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
            const int status = runQuietly ({ program }, output);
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
