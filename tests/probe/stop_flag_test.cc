/*
 * Checks the flag that carries a stop signal to waiting code, and the sleep that watches it. The
 * first signal stays recorded, and a null flag means that no stop can come.
 */
#include "probe/stop_flag.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace quav {
namespace {

using std::chrono::milliseconds;

TEST(StopFlag, TheFirstSignalWins) {
  StopFlag stop;
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(stopRequested(&stop));
  EXPECT_FALSE(stopRequested(nullptr));
  stop.request(SIGTERM);
  stop.request(SIGINT);
  EXPECT_TRUE(stopRequested(&stop));
  EXPECT_EQ(stop.signalNumber(), SIGTERM);
}

TEST(SignalName, NamesTheStopSignals) {
  EXPECT_EQ(signalName(SIGINT), "SIGINT");
  EXPECT_EQ(signalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(signalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(signalName(10), "signal 10");
}

TEST(SleepUnlessStopped, SleepsTheSpanOrUntilTheStop) {
  EXPECT_TRUE(sleepUnlessStopped(milliseconds(20), nullptr));
  StopFlag stop;
  // A zero span counts as slept in full.
  EXPECT_TRUE(sleepUnlessStopped(milliseconds(0), &stop));
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request(SIGINT);
  });
  // Would take ten minutes if the flag were not looked at.
  EXPECT_FALSE(sleepUnlessStopped(std::chrono::minutes(10), &stop));
  // The thread uses `stop` by reference, so it is joined before `stop` goes out of scope.
  signaller.join();
}

}  // namespace
}  // namespace quav
