#pragma once

#include <juce_core/juce_core.h>

namespace vellumtone
{

/** $XDG_CONFIG_HOME when it is an absolute path, else home + "/.config", else empty. */
inline juce::String xdgConfigFolder (const juce::String& xdgConfigHome, const juce::String& home)
{
    if (xdgConfigHome.startsWithChar ('/'))
        return xdgConfigHome;

    if (home.startsWithChar ('/'))
        return home.trimCharactersAtEnd ("/") + "/.config";

    return {};
}

} // namespace vellumtone
