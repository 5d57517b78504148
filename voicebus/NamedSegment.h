#pragma once

// The one place that knows how a named block of shared memory is made on this platform:
// Windows named file mappings backed by the paging file, or POSIX shm objects of the same
// name on Linux. Everything above this header sees only a view of the requested size.

#include <cstddef>
#include <cstdint>

namespace vellumtone
{

struct NamedSegment
{
    void* view = nullptr;            // the mapped bytes, nullptr while closed
    std::uintptr_t handle = 0;       // the platform's mapping handle (0 while closed)
};

enum class SegmentOpenResult
{
    failed,     // nothing mapped; the segment is left as it was
    created,    // a new zero-filled segment was made
    existed     // someone else (or an earlier run) made it first
};

/** Creates or opens the segment called name and maps exactly size bytes of it.
    On POSIX the segment is created with mode 0600; one owned by another user, or one that
    exists but is shorter than size (and not empty), is refused, so a mapping never reaches
    past the object's end. */
SegmentOpenResult openNamedSegment (const char* name, std::size_t size, NamedSegment& out) noexcept;

/** Like openNamedSegment, but never creates a segment that does not exist yet. Tools use it
    to look at buses without bringing them into being. */
SegmentOpenResult openExistingNamedSegment (const char* name, std::size_t size, NamedSegment& out) noexcept;

/** Unmaps the view and closes the handle; the segment's bytes are left as they are. */
void closeNamedSegment (NamedSegment& segment, std::size_t size) noexcept;

/** Removes the name, where the platform lets names outlive their holders (POSIX). Returns
    false when there was nothing to remove or the platform has no such notion. */
bool removeNamedSegment (const char* name) noexcept;

} // namespace vellumtone
