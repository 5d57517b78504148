#pragma once

// The one setting of a reader's watcher that tests change: how long a bus must have been quiet,
// and how often it is then looked at, before the watcher asks whether its segment was removed
// and made again. The C interface opens every reader with the default; a test that replaces a
// segment a thousand times opens its readers through openReaderTimed with a shorter one.

#include "voicebus.h"

#include <cstdint>

namespace vellumtone
{

struct ReaderTiming
{
    std::int64_t replacedCheckNs = 1'000'000'000;
};

/** voicebus_open_named, with the watcher's timing given. */
int openReaderTimed (const char* segmentName, unsigned flags, const ReaderTiming& timing, voicebus_reader** out) noexcept;

} // namespace vellumtone
