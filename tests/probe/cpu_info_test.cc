/*
 * Checks that the processor count is settled once per process, and that the cpuinfo text is read
 * below a replaceable host root while its error names the path without that root.
 */
#include "probe/cpu_info.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::ScopedHostRoot;
using testing::TempDir;

TEST(LogicalProcessorCount, KeepsTheCountTakenAtStart) {
  int at_start = logicalProcessorCount();
  ASSERT_GE(at_start, 1);
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  // A count taken from the affinity mask after this would be 1, so the check only tells something
  // on a machine with several CPUs.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(logicalProcessorCount(), at_start);
  // Puts the mask back so that later tests on this thread get their CPUs again.
  sched_setaffinity(0, sizeof saved, &saved);
}

TEST(ReadCPUInfo, ReadsUnderTheHostRootOrSaysWhyNot) {
  TempDir root;
  ScopedHostRoot host(root.str());
  Result<std::string> missing = readCPUInfo();
  EXPECT_EQ(missing.error.message,
            "open /proc/cpuinfo: no such file or directory");
  testing::writeFile(root / "proc/cpuinfo", "processor\t: 0\n");
  Result<std::string> text = readCPUInfo();
  EXPECT_FALSE(text.error);
  EXPECT_EQ(text.value, "processor\t: 0\n");
}

}  // namespace
}  // namespace quav
