#pragma once

// A runtime folder of a test's own, made the one the programs it starts use (where the bridge
// claims its bus and tells what it does, and PipeWire's socket lies), never the user's.

#include <cstdlib>
#include <string>

namespace vellumtone::test
{

/** Makes the folder under /tmp and points XDG_RUNTIME_DIR at it; empty if none could be made. */
inline std::string ownRuntimeFolder (const char* prefix)
{
    std::string folder = "/tmp/";
    folder.append (prefix).append ("_XXXXXX");
    if (::mkdtemp (folder.data()) == nullptr)
        return {};
    ::setenv ("XDG_RUNTIME_DIR", folder.c_str(), 1);
    ::unsetenv ("PIPEWIRE_REMOTE");
    ::unsetenv ("PIPEWIRE_RUNTIME_DIR");
    return folder;
}

} // namespace vellumtone::test
