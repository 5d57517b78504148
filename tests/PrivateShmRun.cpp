// Runs a command in a /dev/shm of its own: for tests that are not C++ (the Python module, the
// C example) and still must never touch a user's real voice buses.

#include "PrivateShm.h"

#include <cstdio>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: private_shm_run COMMAND [ARG...]\n");
        return 2;
    }

    std::string whyNot;

    if (! vellumtone::test::enterPrivateShm ("size=512m,mode=1777", &whyNot))
    {
        std::fprintf (stderr, "private_shm_run: no private /dev/shm (%s); skipped\n", whyNot.c_str());
        return 77;   // ctest's SKIP_RETURN_CODE
    }

    ::execvp (argv[1], argv + 1);
    std::perror (argv[1]);
    return 127;
}
