#pragma once

// An asymmetric barrier pair. The audio thread announces itself in writeBlock with a plain
// store and a compiler barrier only; the message thread, which switches buses a few times per
// session, pays instead: heavyFence() makes every thread of the process execute a full memory
// barrier before it returns. Together they order the writer's "I am inside" against the
// switcher's "the view is gone" as two full fences would.

namespace vellumtone
{

/** True when heavyFence() works on this system (checked once per process). When false,
    writers must use a full fence themselves. */
bool processFenceAvailable() noexcept;

/** A full memory barrier on every running thread of this process. Message thread only; only
    valid when processFenceAvailable() returned true. */
void heavyFence() noexcept;

} // namespace vellumtone
