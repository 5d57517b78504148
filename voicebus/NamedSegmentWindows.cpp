// Windows named file mappings backed by the paging file: the segment lives as long as any
// process holds a handle, and the session namespace already keeps other users out.

#include "NamedSegment.h"

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>

namespace vellumtone
{

struct NamedSegmentPlatform
{
    static NamedSegment adopt (void* view, std::uintptr_t handle, std::size_t size) noexcept
    {
        return NamedSegment (view, handle, size);
    }
};

namespace
{
    SegmentOpenResult fail (DWORD error, SegmentFailure* why) noexcept
    {
        if (why != nullptr)
        {
            switch (error)
            {
                case ERROR_FILE_NOT_FOUND:      *why = SegmentFailure::missing; break;
                case ERROR_ACCESS_DENIED:       *why = SegmentFailure::permission; break;
                case ERROR_COMMITMENT_LIMIT:
                case ERROR_NOT_ENOUGH_MEMORY:
                case ERROR_OUTOFMEMORY:         *why = SegmentFailure::noSpace; break;
                default:                        *why = SegmentFailure::unusable; break;
            }
        }

        return SegmentOpenResult::failed;
    }

    SegmentOpenResult mapHandle (HANDLE mapping, bool existed, std::size_t size, NamedSegment& out, SegmentFailure* why,
                                 DWORD access = FILE_MAP_ALL_ACCESS) noexcept
    {
        void* view = ::MapViewOfFile (mapping, access, 0, 0, size);

        if (view == nullptr)
        {
            const DWORD error = ::GetLastError();
            ::CloseHandle (mapping);
            return fail (error, why);
        }

        // Every page brought in now, on the opening thread, so that the thread that writes the
        // view later (a host's audio thread) takes no page fault.
        const auto* bytes = static_cast<const volatile unsigned char*> (view);
        SYSTEM_INFO system {};
        ::GetSystemInfo (&system);
        const std::size_t page = system.dwPageSize != 0 ? system.dwPageSize : 4096;

        for (std::size_t offset = 0; offset < size; offset += page)
            (void) bytes[offset];

        out = NamedSegmentPlatform::adopt (view, reinterpret_cast<std::uintptr_t> (mapping), size);
        return existed ? SegmentOpenResult::existed : SegmentOpenResult::created;
    }
} // namespace

SegmentOpenResult openNamedSegment (const char* name, std::size_t size, NamedSegment& out, SegmentFailure* why) noexcept
{
    out.reset();
    HANDLE mapping = ::CreateFileMappingA (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                           0, static_cast<DWORD> (size), name);
    if (mapping == nullptr)
        return fail (::GetLastError(), why);

    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    return mapHandle (mapping, existed, size, out, why);
}

SegmentOpenResult openExistingNamedSegment (const char* name, std::size_t size, NamedSegment& out, SegmentFailure* why) noexcept
{
    out.reset();
    HANDLE mapping = ::OpenFileMappingA (FILE_MAP_ALL_ACCESS, FALSE, name);

    if (mapping == nullptr)
        return fail (::GetLastError(), why);

    return mapHandle (mapping, true, size, out, why);
}

SegmentOpenResult openNamedSegmentReadOnly (const char* name, std::size_t size, NamedSegment& out, SegmentFailure* why) noexcept
{
    out.reset();
    HANDLE mapping = ::OpenFileMappingA (FILE_MAP_READ, FALSE, name);

    if (mapping == nullptr)
        return fail (::GetLastError(), why);

    return mapHandle (mapping, true, size, out, why, FILE_MAP_READ);
}

void NamedSegment::reset() noexcept
{
    if (view != nullptr)
        ::UnmapViewOfFile (view);

    if (handle != 0)
        ::CloseHandle (reinterpret_cast<HANDLE> (handle));

    abandon();
}

bool namedSegmentStillBacks (const char*, const NamedSegment& mapping) noexcept
{
    return mapping.isMapped();   // the name cannot leave while we hold the mapping
}

bool namedSegmentHasRoom (const char*, std::size_t) noexcept
{
    return true;   // backed by the paging file, which a failed CreateFileMappingA reports itself
}

bool removeNamedSegment (const char*, SegmentFailure* why) noexcept
{
    // A mapping disappears with its last handle; there is no name to remove.
    if (why != nullptr)
        *why = SegmentFailure::unusable;

    return false;
}

} // namespace vellumtone
