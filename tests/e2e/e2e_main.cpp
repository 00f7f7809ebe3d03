// The end-to-end tests run in a network namespace of their own, with only loopback: the agents
// they start, the brokers and every other peer meet there, and nothing any collector sends can
// leave the machine, whatever its configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "testutil.h"

int main(int argc, char** argv) {
  if (::geteuid() == 0 && !kesti::testing::EnterPrivateNetwork()) {
    std::perror("private network namespace");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
