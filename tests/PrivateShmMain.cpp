// main() for test programs that load the real plug-in or run the tools on real bus names:
// everything they do happens in a /dev/shm of their own, so a user's live voice buses are never
// changed, replaced or removed, and segments a running session left don't disturb them. A
// program that ran without a failure but skipped a case exits with 77, which ctest shows as a
// skip rather than a pass (the live groups run several cases as one ctest test).

#include "PrivateShm.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    vellumtone::test::isolateFromTheUserOrSkipAll();
    const int failed = RUN_ALL_TESTS();
    return failed == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : failed;
}
