#include "SettingsPlatform.h"

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include <shlobj.h>

namespace vellumtone
{

juce::File settingsBaseFolder()
{
    WCHAR path[MAX_PATH + 1] = {};

    if (! ::SHGetSpecialFolderPathW (nullptr, path, CSIDL_APPDATA, FALSE))
        return {};

    return juce::File (juce::String (path));
}

bool replaceFileDurably (const juce::File& target, const juce::String& text)
{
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
