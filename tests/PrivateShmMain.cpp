// main() for test programs that load the real plug-in or run the tools on real bus names:
// everything they do happens in a /dev/shm of their own, so a user's live voice buses are never
// changed, replaced or removed, and segments a running session left don't disturb them.

#include "PrivateShm.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    vellumtone::test::isolateFromTheUserOrSkipAll();
    return RUN_ALL_TESTS();
}
