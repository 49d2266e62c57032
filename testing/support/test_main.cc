/*
 * Runs the linked tests with SIGPIPE ignored, so writing to a closed socket returns an error.
 */
#include <gmock/gmock.h>

#include <csignal>

#include "base/environment.h"
#include "base/log.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!ostrel::GetEnv("OSTREL_TEST_LOG").empty()) ostrel::SetDefaultLogger(ostrel::StderrLogger());
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
