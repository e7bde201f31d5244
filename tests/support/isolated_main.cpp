// Test programs on the secure link's fixed port run, when they can, in a
// network namespace of their own: other programs on the machine using the
// port cannot meet them. Without root they use the machine's loopback (CTest
// serialises them by their resource lock).
#include "support/private_network.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
