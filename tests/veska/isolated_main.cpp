// Test programs on the node port run, when they can, in a network namespace
// of their own: other programs on the machine using the port cannot meet
// them. Without root they use the machine's loopback (CTest serialises them).
#include "veska_test_util.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    veska_test::enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
