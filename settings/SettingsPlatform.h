#pragma once

// Where settings.json lives and how it is replaced: the only platform-specific parts of the
// settings store.

#include "common/OsEntropy.h"

#include <juce_core/juce_core.h>

namespace vellumtone
{

/** The folder under which the companion application keeps its "Vellumtone" folder: the
    roaming application-data folder on Windows, the XDG config folder elsewhere. An empty
    File when none can be named. */
juce::File settingsBaseFolder();

/** Replaces target's contents with text in one step: a new file in the same folder, flushed
    to disk, then renamed over the target. Whatever happens, target holds either its old or
    its new contents, never a mix. Returns false (and leaves target alone) on any failure. */
bool replaceFileDurably (const juce::File& target, const juce::String& text);

/** The name of the temporary file that replaceFileDurably writes beside target: hidden by its
    leading dot, random so that concurrent saves never share one. */
inline juce::String temporaryNameFor (const juce::File& target)
{
    return "." + target.getFileName() + "." + juce::String::toHexString ((juce::int64) osRandom64()) + ".tmp";
}

} // namespace vellumtone
