#include "HostPattern.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vellumtone
{
    namespace
    {
        bool readNumber (std::string_view text, double minimum, double maximum, double& value)
        {
            if (text.empty() || text.front() == '+')
                return false;

            const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);
            return error == std::errc() && end == text.data() + text.size() && std::isfinite (value)
                && value >= minimum && value <= maximum;
        }

        bool readWhole (std::string_view text, int minimum, int maximum, int& value)
        {
            const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);
            return ! text.empty() && error == std::errc() && end == text.data() + text.size() && value >= minimum && value <= maximum;
        }

        /** The text after "name:", when text starts so. */
        std::optional<std::string_view> argumentOf (std::string_view text, std::string_view name)
        {
            if (text.size() <= name.size() || text.substr (0, name.size()) != name || text[name.size()] != ':')
                return std::nullopt;
            return text.substr (name.size() + 1);
        }

        constexpr int largestBlockSize = 65536;   // as --block allows
    }

    std::optional<std::string> parseHostPattern (std::string_view text, HostPattern& pattern)
    {
        HostPattern p;

        if (text == "steady")
        {
            p.kind = HostPattern::Kind::steady;
        }
        else if (const auto ms = argumentOf (text, "jitter"))
        {
            double value = 0.0;
            if (! readNumber (*ms, 0.0, 1000.0, value))
                return "bad --pattern: jitter:MS takes 0 to 1000 ms";
            p.kind = HostPattern::Kind::jitter;
            p.jitterSeconds = value * 1e-3;
        }
        else if (const auto n = argumentOf (text, "burst"))
        {
            if (! readWhole (*n, 1, 1024, p.burstBlocks))
                return "bad --pattern: burst:N takes 1 to 1024 blocks";
            p.kind = HostPattern::Kind::burst;
        }
        else if (const auto range = argumentOf (text, "vary"))
        {
            const auto dash = range->find ('-');
            if (dash == std::string_view::npos || ! readWhole (range->substr (0, dash), 1, largestBlockSize, p.minBlock)
                || ! readWhole (range->substr (dash + 1), p.minBlock, largestBlockSize, p.maxBlock))
                return "bad --pattern: vary:MIN-MAX takes sizes 1 <= MIN <= MAX <= 65536";
            p.kind = HostPattern::Kind::vary;
        }
        else if (const auto times = argumentOf (text, "stall"))
        {
            const auto colon = times->find (':');
            double every = 0.0, forMs = 0.0;
            if (colon == std::string_view::npos || ! readNumber (times->substr (0, colon), 0.001, 86400.0, every)
                || ! readNumber (times->substr (colon + 1), 0.001, 86400.0e3, forMs) || forMs >= every * 1e3)
                return "bad --pattern: stall:EVERY_S:FOR_MS takes a stall shorter than the time between stalls";
            p.kind = HostPattern::Kind::stall;
            p.stallEvery = every;
            p.stallFor = forMs * 1e-3;
        }
        else
        {
            return "bad --pattern: give steady, jitter:MS, burst:N, vary:MIN-MAX or stall:EVERY_S:FOR_MS";
        }

        pattern = p;
        return std::nullopt;
    }

    HostSchedule::HostSchedule (const HostPattern& p, int blockSize, double sampleRate, double ppm, std::uint64_t seed)
        : pattern (p), block (blockSize), rate (sampleRate), scale (1.0 / (1.0 + ppm * 1e-6)), rng (seed)
    {
    }

    int HostSchedule::largestBlock() const noexcept
    {
        return pattern.kind == HostPattern::Kind::vary ? pattern.maxBlock : block;
    }

    double HostSchedule::uniform()
    {
        return (double) (rng() >> 11) * 0x1.0p-53;   // the same numbers from the same seed everywhere
    }

    HostBlock HostSchedule::next (std::int64_t remaining)
    {
        int size = block;

        if (pattern.kind == HostPattern::Kind::vary)
            size = pattern.minBlock + (int) (rng() % (std::uint64_t) (pattern.maxBlock - pattern.minBlock + 1));

        // Where the block lies on the host's clock, were it paced steadily by what came before.
        const double onTime = (double) delivered / rate;
        double due = onTime;

        switch (pattern.kind)
        {
            case HostPattern::Kind::steady:
            case HostPattern::Kind::vary:
                break;

            case HostPattern::Kind::jitter:
                due = onTime + uniform() * pattern.jitterSeconds;
                break;

            case HostPattern::Kind::burst:
                // The whole group when its first block is due, rendered ahead.
                due = (double) (blocks - blocks % pattern.burstBlocks) * block / rate;
                break;

            case HostPattern::Kind::stall:
            {
                // A block due while the host does not call waits for the stall's end; those
                // blocks then come back to back, and the timetable goes on unchanged.
                const double stall = std::floor (onTime / pattern.stallEvery + 1e-9);   // a stall starts on the block due at its time
                const double stallStart = stall * pattern.stallEvery;
                if (stall >= 1.0 && onTime < stallStart + pattern.stallFor)
                    due = stallStart + pattern.stallFor;
                break;
            }
        }

        HostBlock b;
        b.size = (int) std::min<std::int64_t> (size, remaining);
        b.due = std::max (due * scale, lastDue);
        lastDue = b.due;
        delivered += b.size;
        ++blocks;
        return b;
    }
}
