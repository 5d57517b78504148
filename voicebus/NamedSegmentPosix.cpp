// POSIX shared memory standing in for Windows named file mappings. shm names are shared by
// every user of the machine, which Windows' per-session namespace is not, so this side checks
// ownership and size before it maps anything.

#include "NamedSegment.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumtone
{

struct NamedSegmentPlatform
{
    static NamedSegment adopt (void* view, std::size_t size, const struct stat& info) noexcept
    {
        return NamedSegment (view, 0, size, static_cast<std::uint64_t> (info.st_dev), static_cast<std::uint64_t> (info.st_ino));
    }
};

namespace
{
    // shm_open wants a leading slash and no other; Windows names have none.
    bool makeShmName (const char* name, char* buffer, std::size_t bufferSize) noexcept
    {
        const int written = std::snprintf (buffer, bufferSize, "/%s", name);
        return written > 1 && static_cast<std::size_t> (written) < bufferSize;
    }

    SegmentFailure failureFor (int error) noexcept
    {
        switch (error)
        {
            case ENOENT:                return SegmentFailure::missing;
            case EACCES: case EPERM:    return SegmentFailure::permission;
            case ENOSPC: case ENOMEM:   return SegmentFailure::noSpace;
            default:                    return SegmentFailure::unusable;
        }
    }

    SegmentOpenResult fail (SegmentFailure reason, SegmentFailure* why) noexcept
    {
        if (why != nullptr)
            *why = reason;

        return SegmentOpenResult::failed;
    }

    SegmentOpenResult refuse (int fd, bool created, const char* shmName, SegmentFailure reason, SegmentFailure* why) noexcept
    {
        ::close (fd);

        // A segment that we made and cannot use must not linger for the next opener to trip on.
        if (created)
            ::shm_unlink (shmName);

        return fail (reason, why);
    }

    SegmentOpenResult mapOpened (int fd, bool created, const char* shmName, std::size_t size, NamedSegment& out,
                                 SegmentFailure* why) noexcept
    {
        struct stat info {};

        if (::fstat (fd, &info) != 0)
            return refuse (fd, created, shmName, SegmentFailure::unusable, why);

        if (info.st_uid != ::geteuid())
            return refuse (fd, created, shmName, SegmentFailure::permission, why);

        // An empty object is one whose creator has not sized it yet (or which we just made):
        // sizing it is what that creator would do too. A short non-empty one is not ours to
        // grow, and mapping past its end would fault on first touch.
        if (info.st_size == 0)
        {
            if (::ftruncate (fd, static_cast<off_t> (size)) != 0)
                return refuse (fd, created, shmName, failureFor (errno), why);
        }
        else if (static_cast<std::size_t> (info.st_size) < size)
        {
            return refuse (fd, created, shmName, SegmentFailure::unusable, why);
        }

        // ftruncate reserves nothing on tmpfs: the first store into a page that a full /dev/shm
        // cannot supply raises SIGBUS, on whatever thread touches it (a host's audio thread).
        // Allocating every page now, whoever sized the object, turns that into a failed open.
        // It keeps bytes that are already there, so joining a live segment is unaffected.
        if (const int error = ::posix_fallocate (fd, 0, static_cast<off_t> (size)); error != 0)
            return refuse (fd, created, shmName, failureFor (error), why);

        // Populated now, on the opening thread: a lazily mapped segment would take a page fault
        // (and the process's mmap lock) inside the audio thread's first lap through the ring.
        void* view = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);

        if (view == MAP_FAILED)
            return refuse (fd, created, shmName, failureFor (errno), why);

        ::close (fd);   // the mapping keeps the object alive; the descriptor is not needed

        out = NamedSegmentPlatform::adopt (view, size, info);
        return created ? SegmentOpenResult::created : SegmentOpenResult::existed;
    }

    SegmentOpenResult open (const char* name, std::size_t size, bool mayCreate, NamedSegment& out, SegmentFailure* why) noexcept
    {
        out.reset();
        char shmName[256];

        if (name == nullptr || ! makeShmName (name, shmName, sizeof (shmName)))
            return fail (SegmentFailure::unusable, why);

        if (mayCreate)
        {
            const int fd = ::shm_open (shmName, O_RDWR | O_CREAT | O_EXCL, 0600);

            if (fd >= 0)
                return mapOpened (fd, true, shmName, size, out, why);

            if (errno != EEXIST)
                return fail (failureFor (errno), why);
        }

        const int fd = ::shm_open (shmName, O_RDWR, 0);

        if (fd < 0)
            return fail (failureFor (errno), why);

        return mapOpened (fd, false, shmName, size, out, why);
    }
} // namespace

SegmentOpenResult openNamedSegment (const char* name, std::size_t size, NamedSegment& out, SegmentFailure* why) noexcept
{
    return open (name, size, true, out, why);
}

SegmentOpenResult openExistingNamedSegment (const char* name, std::size_t size, NamedSegment& out, SegmentFailure* why) noexcept
{
    return open (name, size, false, out, why);
}

SegmentOpenResult openNamedSegmentReadOnly (const char* name, std::size_t size, NamedSegment& out, SegmentFailure* why) noexcept
{
    out.reset();
    char shmName[256];

    if (name == nullptr || ! makeShmName (name, shmName, sizeof (shmName)))
        return fail (SegmentFailure::unusable, why);

    const int fd = ::shm_open (shmName, O_RDONLY, 0);

    if (fd < 0)
        return fail (failureFor (errno), why);

    struct stat info {};

    if (::fstat (fd, &info) != 0 || static_cast<std::size_t> (info.st_size) < size)
        return refuse (fd, false, shmName, SegmentFailure::unusable, why);

    if (info.st_uid != ::geteuid())
        return refuse (fd, false, shmName, SegmentFailure::permission, why);

    void* view = ::mmap (nullptr, size, PROT_READ, MAP_SHARED, fd, 0);

    if (view == MAP_FAILED)
        return refuse (fd, false, shmName, failureFor (errno), why);

    ::close (fd);
    out = NamedSegmentPlatform::adopt (view, size, info);
    return SegmentOpenResult::existed;
}

void NamedSegment::reset() noexcept
{
    if (view != nullptr)
        ::munmap (view, bytes);

    abandon();
}

bool namedSegmentStillBacks (const char* name, const NamedSegment& mapping) noexcept
{
    char shmName[256];

    if (! mapping.isMapped() || name == nullptr || ! makeShmName (name, shmName, sizeof (shmName)))
        return false;

    const int fd = ::shm_open (shmName, O_RDONLY, 0);

    if (fd < 0)
        return false;

    struct stat info {};
    const bool same = ::fstat (fd, &info) == 0
                   && static_cast<std::uint64_t> (info.st_dev) == mapping.device
                   && static_cast<std::uint64_t> (info.st_ino) == mapping.inode;
    ::close (fd);
    return same;
}

bool removeNamedSegment (const char* name) noexcept
{
    char shmName[256];
    return name != nullptr && makeShmName (name, shmName, sizeof (shmName)) && ::shm_unlink (shmName) == 0;
}

} // namespace vellumtone
