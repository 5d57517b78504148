#pragma once

// /proc/<pid>/stat of a process that may end at any moment. A process that ends between the
// open and the read fails the read with ESRCH; a std::istreambuf_iterator would throw on that,
// so the file is read with plain calls, and any failure reads as an empty text.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vellumtone::test
{
inline std::string procStat (pid_t pid)
{
    char buffer[2048];
    const int fd = ::open (("/proc/" + std::to_string (pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};

    const auto got = ::read (fd, buffer, sizeof (buffer));
    ::close (fd);
    return got > 0 ? std::string (buffer, (size_t) got) : std::string();
}
}
