// main() for the Windows programs that load the real plug-in: they run only where no voice bus
// is live (LiveBusGuard.h says why).

#include "LiveBusGuard.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    if (! GTEST_FLAG_GET (list_tests))
        if (const int skip = vellumtone::test::refuseBesideLiveBuses(); skip != 0)
            return skip;

    return RUN_ALL_TESTS();
}
