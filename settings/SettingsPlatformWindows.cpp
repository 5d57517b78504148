#include "SettingsPlatform.h"

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include <shlobj.h>

#include <vector>

namespace vellumtone
{
namespace
{
    /** The file that target's links lead to, as the system names it once it has followed
        them; target itself when nothing can be opened under that name yet. */
    juce::File withLinksFollowed (const juce::File& target)
    {
        HANDLE file = ::CreateFileW (target.getFullPathName().toWideCharPointer(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);

        if (file == INVALID_HANDLE_VALUE)
            return target;

        std::vector<WCHAR> path (MAX_PATH + 1);
        auto length = ::GetFinalPathNameByHandleW (file, path.data(), (DWORD) path.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);

        if (length >= path.size())
        {
            path.resize (length + 1);
            length = ::GetFinalPathNameByHandleW (file, path.data(), (DWORD) path.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        }

        ::CloseHandle (file);

        if (length == 0 || length >= path.size())
            return target;

        // The answer carries the long-path prefix: \\?\C:\... or \\?\UNC\server\...
        auto name = juce::String (path.data(), (size_t) length);

        if (name.startsWith ("\\\\?\\UNC\\"))
            name = "\\\\" + name.substring (8);
        else if (name.startsWith ("\\\\?\\"))
            name = name.substring (4);

        return juce::File (name);
    }
} // namespace

juce::File settingsBaseFolder()
{
    WCHAR path[MAX_PATH + 1] = {};

    if (! ::SHGetSpecialFolderPathW (nullptr, path, CSIDL_APPDATA, FALSE))
        return {};

    return juce::File (juce::String (path));
}

bool readSettingsFile (const juce::File& file, juce::MemoryOutputStream& out)
{
    // Shared as juce::FileInputStream shares it; only a file on disk is read, never a device
    // or a pipe, and never a folder (opened without FILE_FLAG_BACKUP_SEMANTICS, it fails).
    HANDLE handle = ::CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);

    if (handle == INVALID_HANDLE_VALUE)
        return false;

    BY_HANDLE_FILE_INFORMATION info {};
    bool ok = ::GetFileType (handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle (handle, &info)
              && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;

    // Read to the end rather than to the size reported: the file may be growing.
    for (size_t total = 0; ok;)
    {
        char buffer[16384];
        DWORD got = 0;

        if (! ::ReadFile (handle, buffer, (DWORD) sizeof (buffer), &got, nullptr))
        {
            ok = false;
            break;
        }

        if (got == 0)
            break;

        total += got;
        ok = total <= maxSettingsFileBytes && out.write (buffer, got);
    }

    ::CloseHandle (handle);

    if (! ok)
        out.reset();

    return ok;
}

bool replaceFileDurably (const juce::File& link, const juce::String& text)
{
    // Where settings.json is a link, the file it leads to is replaced; the link stays.
    const auto target = withLinksFollowed (link);
    const auto temp = target.getSiblingFile (temporaryNameFor (target));

    // CREATE_NEW never opens what is already there, a planted link included. Normal
    // attributes: the rename carries them over to settings.json, and a hidden settings.json
    // vanishes from Explorer and makes any later CREATE_ALWAYS open of it fail.
    HANDLE file = ::CreateFileW (temp.getFullPathName().toWideCharPointer(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (file == INVALID_HANDLE_VALUE)
        return false;

    const char* bytes = text.toRawUTF8();
    const auto size = (DWORD) std::strlen (bytes);
    DWORD written = 0;
    bool ok = ::WriteFile (file, bytes, size, &written, nullptr) && written == size && ::FlushFileBuffers (file);
    ok = ::CloseHandle (file) && ok;
    ok = ok && ::MoveFileExW (temp.getFullPathName().toWideCharPointer(), target.getFullPathName().toWideCharPointer(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);

    if (! ok)
        ::DeleteFileW (temp.getFullPathName().toWideCharPointer());

    return ok;
}

} // namespace vellumtone
