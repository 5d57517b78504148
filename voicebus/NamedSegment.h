#pragma once

// The one place that knows how a named block of shared memory is made on this platform:
// Windows named file mappings backed by the paging file, or POSIX shm objects of the same
// name on Linux. Everything above this header sees only a view of the requested size.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vellumtone
{

enum class SegmentOpenResult
{
    failed,     // nothing mapped; the segment is left as it was
    created,    // a new zero-filled segment was made
    existed     // someone else (or an earlier run) made it first
};

/** Why an open failed, for callers that tell their users. */
enum class SegmentFailure
{
    none,
    missing,      // no segment of that name (and none was to be made)
    permission,   // it belongs to another user, or its mode keeps us out
    noSpace,      // the shared-memory file system is full
    notRegular,   // the name leads to a FIFO, a directory, a symbolic link, a socket or a device
    unusable      // too short, a bad name, or the system refused for another reason
};

/** Owns one mapped view of a named segment and the platform handle behind it, and lets both
    go when it is destroyed or reset. Move-only: a mapping has exactly one owner, so it can be
    handed on (to a parking slot, say) but never closed twice or forgotten. */
class NamedSegment
{
public:
    NamedSegment() noexcept = default;
    ~NamedSegment() { reset(); }

    NamedSegment (NamedSegment&& other) noexcept { swap (other); }
    NamedSegment& operator= (NamedSegment&& other) noexcept
    {
        NamedSegment taken (static_cast<NamedSegment&&> (other));
        swap (taken);
        return *this;
    }

    NamedSegment (const NamedSegment&) = delete;
    NamedSegment& operator= (const NamedSegment&) = delete;

    /** The mapped bytes, nullptr when nothing is mapped. */
    void* data() const noexcept { return view; }
    std::size_t size() const noexcept { return bytes; }
    bool isMapped() const noexcept { return view != nullptr; }

    /** Unmaps the view and closes the handle; the segment's bytes are left as they are. */
    void reset() noexcept;

    /** Lets go of the mapping without unmapping it, for the rare mapping that must stay valid
        for the rest of the process (a writer that never came back may still hold it). */
    void abandon() noexcept
    {
        view = nullptr;
        handle = 0;
        bytes = 0;
        device = inode = 0;
    }

private:
    friend struct NamedSegmentPlatform;   // the platform file, which alone makes mappings

    NamedSegment (void* v, std::uintptr_t h, std::size_t n, std::uint64_t dev = 0, std::uint64_t ino = 0) noexcept
        : view (v), handle (h), bytes (n), device (dev), inode (ino) {}

    void swap (NamedSegment& other) noexcept
    {
        std::swap (view, other.view);
        std::swap (handle, other.handle);
        std::swap (bytes, other.bytes);
        std::swap (device, other.device);
        std::swap (inode, other.inode);
    }

    void* view = nullptr;
    std::uintptr_t handle = 0;   // the platform's mapping handle (none on POSIX)
    std::size_t bytes = 0;
    std::uint64_t device = 0, inode = 0;   // which object the name led to (POSIX)

    friend bool namedSegmentStillBacks (const char*, const NamedSegment&) noexcept;
};

/** Creates or opens the segment called name and maps exactly size bytes of it into out
    (replacing what out held). On POSIX the segment is created with mode 0600; one owned by
    another user, or one that exists but is shorter than size (and not empty), is refused, so
    a mapping never reaches past the object's end. Every open of a name is non-blocking and
    follows no symbolic link, and whatever is not a regular file (a FIFO another user put
    under a bus name, say) is refused before it is sized or mapped, so no open waits on it.
    Every page is allocated before the mapping is made, so a full /dev/shm fails here instead
    of raising SIGBUS on first touch.
    The mapping is populated before it is returned: the thread that writes it later (a host's
    audio thread) takes no page fault, and so never waits for the process's memory map lock.
    On failure, why (when given) says what stood in the way. */
SegmentOpenResult openNamedSegment (const char* name, std::size_t size, NamedSegment& out,
                                    SegmentFailure* why = nullptr) noexcept;

/** Like openNamedSegment, but never creates a segment that does not exist yet. Tools use it
    to look at buses without bringing them into being. */
SegmentOpenResult openExistingNamedSegment (const char* name, std::size_t size, NamedSegment& out,
                                            SegmentFailure* why = nullptr) noexcept;

/** Maps an existing segment for reading only: never creates, sizes, allocates or writes it,
    so looking cannot disturb a peer. A segment shorter than size (or another user's, on POSIX)
    is refused. Reading a page that was never written gives zeros. */
SegmentOpenResult openNamedSegmentReadOnly (const char* name, std::size_t size, NamedSegment& out,
                                            SegmentFailure* why = nullptr) noexcept;

/** Whether name still leads to the object that mapping holds. False once the name was removed
    or now leads to another object (POSIX names outlive their holders, so a segment can be
    removed and re-made under a mapping). Always true where a name lives only while held
    (Windows). Message thread: it makes system calls. */
bool namedSegmentStillBacks (const char* name, const NamedSegment& mapping) noexcept;

/** Whether the shared-memory file system has room to back size bytes under name now, counting
    the pages an object already there holds. A look only: nothing is created, sized or
    allocated. True where it cannot be told, and where segments are backed by the paging file
    (Windows). */
bool namedSegmentHasRoom (const char* name, std::size_t size) noexcept;

/** Removes the name, where the platform lets names outlive their holders (POSIX). Returns
    false when there was nothing to remove (why: missing), when it may not be removed (why:
    permission, another user's name in the sticky /dev/shm), or when the platform has no such
    notion (why: unusable). */
bool removeNamedSegment (const char* name, SegmentFailure* why = nullptr) noexcept;

} // namespace vellumtone
