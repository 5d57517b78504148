#pragma once

// The one format our PipeWire streams speak: mono 32-bit float, at a given rate, or (rate 0)
// at whatever rate the graph runs, so that nothing resamples after us.

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>

namespace vellumtone
{

/** An EnumFormat for a stream to connect with, built in `builder`'s memory. */
inline const spa_pod* monoFloatFormat (spa_pod_builder& builder, std::uint32_t rate) noexcept
{
    spa_audio_info_raw format {};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.channels = 1;
    format.rate = rate;
    format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    return spa_format_audio_raw_build (&builder, SPA_PARAM_EnumFormat, &format);
}

} // namespace vellumtone
