#pragma once

// Where settings.json lives and how it is read and replaced: the only platform-specific parts
// of the settings store.

#include "common/OsEntropy.h"

#include <juce_core/juce_core.h>

namespace vellumtone
{

/** The folder under which the companion application keeps its "Vellumtone" folder: the
    roaming application-data folder on Windows, the XDG config folder elsewhere. An empty
    File when none can be named. */
juce::File settingsBaseFolder();

/** More than the companion application's settings ever take; a larger file is not one. */
constexpr size_t maxSettingsFileBytes = 1 << 20;

/** Reads file's bytes into out, an empty stream, when file names a regular file (through
    links, if it is one) of at most maxSettingsFileBytes. Nothing else is read, and nothing
    waits: a pipe, a device, a folder, a larger file or one that cannot be opened gives false,
    and out empty. */
bool readSettingsFile (const juce::File& file, juce::MemoryOutputStream& out);

/** Replaces target's contents with text in one step: a new file in the same folder, flushed
    to disk, then renamed over the target. Whatever happens, target holds either its old or
    its new contents, never a mix. Returns false (and leaves target alone) on any failure.
    Where target is a symbolic link, the file it leads to is the one replaced (beside it, in
    its own folder), and the link stays. The new file keeps the permissions of the file it
    replaces; a file made anew gets the user's default ones. */
bool replaceFileDurably (const juce::File& target, const juce::String& text);

/** The name of the temporary file that replaceFileDurably writes beside target: hidden by its
    leading dot, random so that concurrent saves never share one. */
inline juce::String temporaryNameFor (const juce::File& target)
{
    return "." + target.getFileName() + "." + juce::String::toHexString ((juce::int64) osRandom64()) + ".tmp";
}

} // namespace vellumtone
