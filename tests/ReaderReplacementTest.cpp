// A reader's segment removed and made again under it by one new sender after another, while
// another thread asks for its statistics without pause: the reader follows every replacement,
// delivers each new sender's samples, and lets go of each mapping it replaced once no call can
// be in it. Built with ThreadSanitizer and AddressSanitizer too, where a mapping let go under a
// call is a failure.

#include "ReaderTiming.h"
#include "TestBuses.h"
#include "voicebus.h"
#include "voicebus/VoiceBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vellumtone;
using namespace vellumtone::test;
using namespace std::chrono_literals;

namespace
{
    /** How many mappings of the named segment this process holds, removed ones included. */
    int mappingsOf (const std::string& name)
    {
        std::ifstream maps ("/proc/self/maps");
        const std::string path = "/dev/shm/" + name;
        int count = 0;

        for (std::string line; std::getline (maps, line);)
        {
            const auto at = line.find (path);
            if (at != std::string::npos && (line.size() == at + path.size() || line.compare (at + path.size(), 10, " (deleted)") == 0))
                ++count;
        }

        return count;
    }

    std::uint64_t reopenedCount (voicebus_reader* r)
    {
        voicebus_stats s {};
        voicebus_get_stats (r, &s, sizeof (s));
        return s.reopened;
    }
} // namespace

TEST (ReaderReplacements, AThousandAreEachFollowedAndTheirMappingsLetGo)
{
    constexpr int replacements = 1000;
    constexpr long block = 64;

    ScopedBusNames names;
    const std::string name = names.name (0);
    auto sender = std::make_unique<VoiceBus> (names.prefix);
    ASSERT_TRUE (sender->open (0));

    // A quiet bus is checked for a replacement every millisecond instead of every second.
    voicebus_reader* opened = nullptr;
    ASSERT_EQ (openReaderTimed (name.c_str(), 0, ReaderTiming { 1'000'000 }, &opened), VOICEBUS_OK);
    const std::unique_ptr<voicebus_reader, void (*) (voicebus_reader*)> reader (opened, voicebus_close);

    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> asked { 0 };
    std::thread asking ([&] {
        voicebus_stats s {};
        while (! stop.load())
        {
            voicebus_get_stats (reader.get(), &s, sizeof (s));
            asked.fetch_add (1);
        }
    });
    const auto stopAsking = [&] (std::thread* t) { stop = true; t->join(); };
    const std::unique_ptr<std::thread, decltype (stopAsking)> joined (&asking, stopAsking);

    std::vector<float> samples (block), got (VOICEBUS_RING_SAMPLES);
    int followed = 0, mostMappings = 0;

    for (int k = 1; k <= replacements; ++k)
    {
        // The sender goes, its segment is removed, and a new sender makes it again.
        sender.reset();
        ASSERT_TRUE (removeNamedSegment (name.c_str()));
        sender = std::make_unique<VoiceBus> (names.prefix);
        ASSERT_TRUE (sender->open (0));

        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (reopenedCount (reader.get()) < (std::uint64_t) k && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (200us);
        if (reopenedCount (reader.get()) != (std::uint64_t) k)
            break;
        ++followed;

        std::fill (samples.begin(), samples.end(), (float) k);
        sender->writeBlock (samples.data(), (int) block, 48000.0);
        ASSERT_EQ (voicebus_wait (reader.get(), block, 5000), block) << "replacement " << k;
        ASSERT_EQ (voicebus_read (reader.get(), got.data(), (long) got.size()), block) << "replacement " << k;
        ASSERT_EQ (got[0], (float) k) << "replacement " << k;
        ASSERT_EQ (got[block - 1], (float) k) << "replacement " << k;

        mostMappings = std::max (mostMappings, mappingsOf (name));
    }

    EXPECT_EQ (followed, replacements) << "the reader went deaf after " << followed << " replacements";
    // The sender's mapping, the reader's, and at most the one it replaced last.
    EXPECT_LE (mostMappings, 3) << "mappings of the segment held at once";
    EXPECT_GT (asked.load(), 0u);
    std::printf ("%d replacements followed, at most %d mappings of the segment at once, %llu statistics asked\n",
                 followed, mostMappings, (unsigned long long) asked.load());
}
