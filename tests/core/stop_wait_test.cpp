/*
 * Tests rest_for, which waits a duration on a stop token and returns true if the whole rest passed
 * and false if a stop was requested first.
 */
#include "core/stop_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel {
namespace {

TEST(RestFor, ReturnsTrueAfterAFullRest) {
  std::stop_source source;
  EXPECT_TRUE(rest_for(source.get_token(), std::chrono::milliseconds(1)));
}

TEST(RestFor, EndsEarlyWhenStopIsRequested) {
  std::atomic<bool> result{true};
  std::jthread worker([&](std::stop_token stop) { result = rest_for(stop, std::chrono::hours(1)); });
  worker.request_stop();
  worker.join();
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace nimbrel
