#pragma once

// When a host calls a plug-in, and with how many samples: the patterns real hosts show (steady
// blocks, late blocks, blocks rendered ahead in bursts, blocks split to changing sizes, stalls),
// as a pure schedule. It keeps no clock: it says when each block is due, in seconds after the
// start on the machine's steady clock, and the host sleeps until then.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vellumtone
{
    struct HostPattern
    {
        enum class Kind { steady, jitter, burst, vary, stall };

        Kind kind = Kind::steady;
        double jitterSeconds = 0.0;   // jitter: each block up to this late
        int burstBlocks = 1;          // burst: blocks processed back to back
        int minBlock = 0, maxBlock = 0;   // vary: the range of block sizes
        double stallEvery = 0.0;      // stall: seconds between stalls
        double stallFor = 0.0;        // stall: seconds each stall lasts
    };

    /** Reads "steady", "jitter:MS", "burst:N", "vary:MIN-MAX" or "stall:EVERY_S:FOR_MS" into
        pattern; returns why it cannot ("bad --pattern: ...") when the text is not one of them. */
    std::optional<std::string> parseHostPattern (std::string_view text, HostPattern& pattern);

    struct HostBlock
    {
        double due = 0.0;   // seconds after the start, on the machine's clock
        int size = 0;       // samples
    };

    /** The blocks of one run, in order. The host's clock runs ppm fast (negative: slow) against
        the machine's: every due time is the host's divided by 1 + ppm * 1e-6. The random
        patterns draw from seed alone, so a run can be repeated exactly. */
    class HostSchedule
    {
    public:
        HostSchedule (const HostPattern& pattern, int block, double rate, double ppm, std::uint64_t seed);

        /** The largest block there will be: what prepareToPlay announces. */
        int largestBlock() const noexcept;

        /** The next block, of at most remaining samples (remaining > 0). */
        HostBlock next (std::int64_t remaining);

    private:
        double uniform();   // in [0, 1)

        HostPattern pattern;
        int block;
        double rate, scale;
        std::mt19937_64 rng;
        std::int64_t delivered = 0, blocks = 0;
        double lastDue = 0.0;
    };
}
