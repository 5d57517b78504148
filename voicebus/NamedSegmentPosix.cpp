// POSIX shared memory standing in for Windows named file mappings. shm names are shared by
// every user of the machine, which Windows' per-session namespace is not, so this side checks
// ownership and size before it maps anything.

#include "NamedSegment.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
            // A symbolic link (refused by O_NOFOLLOW), a directory, a socket.
            case ELOOP: case EISDIR: case ENXIO: return SegmentFailure::notRegular;
            default:                    return SegmentFailure::unusable;
        }
    }

    // Every open of a name goes through here. The names are shared by every user of the
    // machine, so whatever one of them put there must not make us wait: a FIFO opened without
    // O_NONBLOCK waits for a writer for ever, a terminal could become ours to control, and a
    // link could lead anywhere. What the name leads to is checked (isSegmentFile) before it is
    // used for anything else.
    int openName (const char* shmName, int flags, mode_t mode = 0) noexcept
    {
        return ::shm_open (shmName, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    }

    bool isSegmentFile (const struct stat& info) noexcept { return S_ISREG (info.st_mode); }

    // Why openName failed. Our names are always valid, so glibc's EINVAL stands for the
    // directory it found under one (it folds EISDIR into EINVAL).
    SegmentFailure openFailureFor (int error) noexcept
    {
        return error == EINVAL ? SegmentFailure::notRegular : failureFor (error);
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

        if (! isSegmentFile (info))
            return refuse (fd, created, shmName, SegmentFailure::notRegular, why);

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
            const int fd = openName (shmName, O_RDWR | O_CREAT | O_EXCL, 0600);

            if (fd >= 0)
                return mapOpened (fd, true, shmName, size, out, why);

            if (errno != EEXIST)
                return fail (openFailureFor (errno), why);
        }

        const int fd = openName (shmName, O_RDWR);

        if (fd < 0)
            return fail (openFailureFor (errno), why);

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

    const int fd = openName (shmName, O_RDONLY);

    if (fd < 0)
        return fail (openFailureFor (errno), why);

    struct stat info {};

    if (::fstat (fd, &info) != 0)
        return refuse (fd, false, shmName, SegmentFailure::unusable, why);

    if (! isSegmentFile (info))
        return refuse (fd, false, shmName, SegmentFailure::notRegular, why);

    if (static_cast<std::size_t> (info.st_size) < size)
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

    const int fd = openName (shmName, O_RDONLY);

    if (fd < 0)
        return false;

    struct stat info {};
    const bool same = ::fstat (fd, &info) == 0 && isSegmentFile (info)
                   && static_cast<std::uint64_t> (info.st_dev) == mapping.device
                   && static_cast<std::uint64_t> (info.st_ino) == mapping.inode;
    ::close (fd);
    return same;
}

bool namedSegmentHasRoom (const char* name, std::size_t size) noexcept
{
    char shmName[256];

    if (name == nullptr || ! makeShmName (name, shmName, sizeof (shmName)))
        return true;

    // What an object already under the name holds needs no new pages. The file system is asked
    // through the object where there is one, else through the directory glibc keeps names in.
    std::size_t needed = size;
    struct statvfs fs {};
    bool known = false;

    if (const int fd = openName (shmName, O_RDONLY); fd >= 0)
    {
        struct stat info {};

        if (::fstat (fd, &info) == 0 && isSegmentFile (info))
        {
            const auto held = static_cast<std::size_t> (info.st_blocks) * 512u;
            needed = held >= size ? 0 : size - held;
            known = ::fstatvfs (fd, &fs) == 0;
        }

        ::close (fd);

        if (! known)
            return true;   // not a segment (refused for that), or the system would not say
    }
    else
    {
        known = ::statvfs ("/dev/shm", &fs) == 0;
    }

    if (! known || fs.f_frsize == 0 || needed == 0)
        return true;

    const auto blocks = (static_cast<unsigned long long> (needed) + fs.f_frsize - 1) / fs.f_frsize;
    return blocks <= static_cast<unsigned long long> (fs.f_bavail);
}

bool removeNamedSegment (const char* name, SegmentFailure* why) noexcept
{
    char shmName[256];
    const bool named = name != nullptr && makeShmName (name, shmName, sizeof (shmName));

    if (named && ::shm_unlink (shmName) == 0)
        return true;

    fail (named ? failureFor (errno) : SegmentFailure::unusable, why);
    return false;
}

} // namespace vellumtone
