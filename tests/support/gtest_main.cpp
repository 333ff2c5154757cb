/*
 * Runs the GoogleTest tests after giving the process its isolated environment.
 */
#include <gtest/gtest.h>

#include "support/isolation.h"

int main(int argc, char** argv) {
    vantrel_test::isolate_environment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
