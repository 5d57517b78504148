#pragma once

namespace vellumtone
{

/** Builds the send signal of one block in mono from samples [first, first + numSamples) of each
    channel: the mean of the channels, then times gain if applyGain, and returns the largest
    magnitude among the results (0 for no samples). A result that is not finite (a host's NaN
    or infinity, or an overflow of the gain) is sent as 0: the receiver gets finite audio only.

    Every sample is computed as ((c0 + c1 + ...) * (1.0f / numChannels)) * gain, each step rounded
    to float in that order, so the result is the same however it is vectorised. One and two
    channels (all a host can hand us) take a single pass over the block; that pass is the
    difference between meeting the send path's budget and missing it. */
float mixToMono (const float* const* channels, int numChannels, int first, int numSamples,
                 float gain, bool applyGain, float* mono) noexcept;

/** Scales an unscaled mono piece by a gain that moves in a straight line across the whole
    block, so that a changed trim never steps: the piece holds samples [first, first +
    numSamples) of a block of blockLength, and sample k of the block is multiplied by
    from * (1 - t) + to * t with t = (k + 1) / blockLength, which is exactly `to` at the block's
    last sample. Results that are not finite are sent as 0, as mixToMono does; returns the
    largest magnitude left. */
float rampGain (float* mono, int first, int numSamples, int blockLength, float from, float to) noexcept;

} // namespace vellumtone
