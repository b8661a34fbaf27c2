// The main of every test binary: runs the selected tests as GoogleTest's own main does, and ends
// with 77, which ctest takes for "skipped", when each selected test was skipped and none failed.
// ctest runs one suite per process, so a suite whose tests all need what this machine lacks shows
// as skipped, while a suite with one test run and passed shows as passed.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (rc == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return 77;
  return rc;
}
