#pragma once

// The sender's samples between the feeding thread and the resampler: a lock-free ring (one
// writer, one reader) and, on the reader's side, a small stage of samples about to be fed. Every
// discontinuity the reader makes in the stream is spliced, never cut: a skip ahead crossfades
// from where the stream is to where it resumes, an inserted silence fades out before and in
// after, and the first samples after running dry fade in. The fades are raised cosines of
// fadeLength samples.
//
// position() counts the sender's samples that have left the queue (fed, or skipped): the
// stream's index of the next sample to be fed. Inserted silence is not part of the stream.

#include "FullScale.h"
#include "SampleRing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vellumtone
{

class InputQueue
{
public:
    explicit InputQueue (std::size_t capacitySamples)
        : ring (capacitySamples), stage (stageSize)
    {
    }

    InputQueue (const InputQueue&) = delete;
    InputQueue& operator= (const InputQueue&) = delete;

    std::size_t capacity() const noexcept { return ring.capacity(); }

    //==============================================================================
    // Feeding thread.

    /** Appends what fits, each sample made fit to feed (FullScale.h: the sender's samples are
        outside input); returns how many did. */
    std::uint32_t write (const float* samples, std::uint32_t n) noexcept
    {
        const SampleRing::Parts room = ring.writable();
        const auto k = (std::uint32_t) std::min<std::size_t> (n, room.firstCount + room.secondCount);
        const auto first = (std::uint32_t) std::min<std::size_t> (k, room.firstCount);
        copyFit (samples, room.first, first);
        copyFit (samples + first, room.second, k - first);
        ring.commitWrite (k);
        return k;
    }

    //==============================================================================
    // Reading thread.

    /** The length of the fades, in samples (at least 1). */
    void setFadeLength (std::uint32_t samples) noexcept { fadeLength = std::clamp<std::uint32_t> (samples, 1, stageSize / 4); }

    std::uint64_t position() const noexcept { return taken - staged; }

    /** Samples of inserted silence still to play: the stream waits for them. */
    std::uint32_t silenceAhead() const noexcept { return silence; }

    /** Sender samples waiting: in the ring and staged. */
    double buffered() const noexcept { return (double) inRing() + staged; }

    /** What to feed next: staged samples, or silence (data null) while an insert plays. count
        0: nothing left at all. */
    struct Chunk { const float* data; std::uint32_t count; };

    Chunk next() noexcept
    {
        if (staged == 0 && silence == 0)
            takeFromRing (takeSize);

        if (staged > 0)
            return { stage.data() + stageOffset, staged };

        return { nullptr, silence };
    }

    /** The resampler used `used` of the chunk next() gave. */
    void consume (std::uint32_t used) noexcept
    {
        if (staged > 0)
        {
            used = std::min (used, staged);
            stageOffset += used;
            staged -= used;
        }
        else
        {
            silence -= std::min (used, silence);
        }
    }

    /** Skips n samples of the stream, crossfading over fadeLength samples from the next
        sample to the one n later. Needs n + fadeLength samples in the ring beyond what is
        staged; false (and nothing done) otherwise. */
    bool skip (std::uint32_t n) noexcept
    {
        const std::uint32_t fade = fadeLength;

        if (n == 0 || (std::size_t) n + fade > inRing() || silence > 0)
            return false;

        compactStage();
        float* const mixed = stage.data() + staged;

        if (n >= fade)
        {
            ring.read (mixed, fade);
            ring.advanceRead (n - fade);
            crossfade (mixed, peekRing (fade), fade);
            ring.advanceRead (fade);
        }
        else
        {
            // The two stretches overlap: both come from one look at the ring.
            const float* const both = peekRing (n + fade);
            std::memcpy (mixed, both, fade * sizeof (float));
            crossfade (mixed, both + n, fade);
            ring.advanceRead (n + fade);
        }

        staged += fade;
        taken += n + fade;
        fadeInLeft = 0;
        return true;
    }

    /** Plays n samples of silence after what is staged, faded out before and in after. */
    void insert (std::uint32_t n) noexcept
    {
        if (silence > 0 || n == 0)
        {
            silence += n;
            return;
        }

        compactStage();
        const std::uint32_t fade = takeFromRing (fadeLength, false);
        float* const tail = stage.data() + staged - fade;

        for (std::uint32_t i = 0; i < fade; ++i)
            tail[i] *= 1.0f - rampUp (i, fade);

        silence = n;
        fadeInLeft = fadeLength;
    }

    /** Ran dry: whatever comes next fades in. */
    void fadeInNext() noexcept { fadeInLeft = fadeLength; }

    /** Drops n samples of the stream at once, staged ones first: only while nothing is heard. */
    void drop (std::uint32_t n) noexcept
    {
        const std::uint32_t fromStage = std::min (n, staged);
        stageOffset += fromStage;
        staged -= fromStage;
        const auto fromRing = (std::uint32_t) std::min<std::size_t> (n - fromStage, inRing());
        ring.advanceRead (fromRing);
        taken += fromRing;
    }

    void dropAll() noexcept
    {
        drop ((std::uint32_t) std::min<double> (buffered(), 4.0e9));
        silence = 0;
    }

    /** The fades' shape: the gain of sample i of a fade in over `length` samples. */
    static float rampUp (std::uint32_t i, std::uint32_t length) noexcept
    {
        return 0.5f - 0.5f * std::cos (3.14159265f * ((float) i + 0.5f) / (float) length);
    }

private:
    static constexpr std::uint32_t stageSize = 1024, takeSize = 256;

    std::size_t inRing() const noexcept { return ring.readable(); }

    /** Fades `into` from what it holds to `resumed`. */
    void crossfade (float* into, const float* resumed, std::uint32_t length) const noexcept
    {
        for (std::uint32_t i = 0; i < length; ++i)
        {
            const float w = rampUp (i, length);
            into[i] = (1.0f - w) * into[i] + w * resumed[i];
        }
    }

    /** Moves what is staged to the front. What is staged never exceeds a take and two fades
        (takeSize + stageSize / 2), so there always is room behind it. */
    void compactStage() noexcept
    {
        if (stageOffset > 0)
        {
            std::memmove (stage.data(), stage.data() + stageOffset, staged * sizeof (float));
            stageOffset = 0;
        }
    }

    /** Up to `wanted` samples from the ring behind what is staged (the stage compacted first
        when `compact`), the pending fade-in applied. */
    std::uint32_t takeFromRing (std::uint32_t wanted, bool compact = true) noexcept
    {
        if (compact)
            compactStage();

        const auto k = (std::uint32_t) std::min<std::size_t> ({ (std::size_t) wanted, inRing(), (std::size_t) (stageSize - staged) });
        float* const dst = stage.data() + staged;
        ring.read (dst, k);

        for (std::uint32_t i = 0; i < k && fadeInLeft > 0; ++i, --fadeInLeft)
            dst[i] *= rampUp (fadeLength - fadeInLeft, fadeLength);

        staged += k;
        taken += k;
        return k;
    }

    /** The next n samples in the ring, without taking them (copied where the ring wraps). */
    const float* peekRing (std::uint32_t n) noexcept
    {
        const SampleRing::Parts parts = ring.readableParts();

        if (parts.firstCount >= n)
            return parts.first;

        std::memcpy (wrap.data(), parts.first, parts.firstCount * sizeof (float));
        std::memcpy (wrap.data() + parts.firstCount, parts.second, (n - parts.firstCount) * sizeof (float));
        return wrap.data();
    }

    SampleRing ring;
    std::vector<float> stage, wrap = std::vector<float> (stageSize);
    std::uint32_t stageOffset = 0, staged = 0, silence = 0;
    std::uint32_t fadeLength = 96, fadeInLeft = 0;
    std::uint64_t taken = 0;   // samples taken out of the ring (staged ones included)
};

} // namespace vellumtone
