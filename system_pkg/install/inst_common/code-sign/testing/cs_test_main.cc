// main() of the code-signing tests: the private root first, then GoogleTest.
#include <gtest/gtest.h>

#include "testing/private_root.h"

int main(int argc, char** argv) {
  cs::testing::EnterPrivateRoot();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
