// The one main function of every test executable: the process state that the
// program sets up at start-up (SIGPIPE ignored, APR initialised) holds in
// tests as well.

#include <apr_general.h>
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  apr_initialize();
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  apr_terminate();
  return result;
}
