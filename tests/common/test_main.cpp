// The main of every test program: runs the tests, then stops the process
// runtime before static objects are destroyed, so that a task a test left
// running (a session's reader finishing its close, a timer) never touches
// an object that is already gone.
#include <gtest/gtest.h>

#include "core/runtime.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  core::Runtime::StopProcessRuntime();
  return status;
}
