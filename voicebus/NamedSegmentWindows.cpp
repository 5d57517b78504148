// Windows named file mappings backed by the paging file: the segment lives as long as any
// process holds a handle, and the session namespace already keeps other users out.

#include "NamedSegment.h"

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>

namespace vellumtone
{
namespace
{
    SegmentOpenResult mapHandle (HANDLE mapping, bool existed, std::size_t size, NamedSegment& out) noexcept
    {
        void* view = ::MapViewOfFile (mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);

        if (view == nullptr)
        {
            ::CloseHandle (mapping);
            return SegmentOpenResult::failed;
        }

        out.view = view;
        out.handle = reinterpret_cast<std::uintptr_t> (mapping);
        return existed ? SegmentOpenResult::existed : SegmentOpenResult::created;
    }
} // namespace

SegmentOpenResult openNamedSegment (const char* name, std::size_t size, NamedSegment& out) noexcept
{
    out = {};
    HANDLE mapping = ::CreateFileMappingA (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                           0, static_cast<DWORD> (size), name);
    if (mapping == nullptr)
        return SegmentOpenResult::failed;

    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    return mapHandle (mapping, existed, size, out);
}

SegmentOpenResult openExistingNamedSegment (const char* name, std::size_t size, NamedSegment& out) noexcept
{
    out = {};
    HANDLE mapping = ::OpenFileMappingA (FILE_MAP_ALL_ACCESS, FALSE, name);

    if (mapping == nullptr)
        return SegmentOpenResult::failed;

    return mapHandle (mapping, true, size, out);
}

void closeNamedSegment (NamedSegment& segment, std::size_t) noexcept
{
    if (segment.view != nullptr)
        ::UnmapViewOfFile (segment.view);

    if (segment.handle != 0)
        ::CloseHandle (reinterpret_cast<HANDLE> (segment.handle));

    segment = {};
}

bool removeNamedSegment (const char*) noexcept
{
    return false;   // a mapping disappears with its last handle; there is no name to remove
}

} // namespace vellumtone
