// main() for the live groups (the bridge on a running JACK or PipeWire server): as for the other
// programs that use real bus names, everything happens in a /dev/shm of their own. A group that
// ran without a failure but skipped a case (the machine too busy to judge it) exits with 77,
// which ctest shows as a skip rather than a pass.

#include "PrivateShm.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    vellumtone::test::isolateFromTheUserOrSkipAll();
    const int failed = RUN_ALL_TESTS();
    return failed == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : failed;
}
