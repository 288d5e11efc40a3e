// The children of this process: the start-up settings that keep tools
// reapable, the register of running tools, and the sweep that ends whatever
// a finished tool left behind. Used by runCommand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quav {

// Puts SIGCHLD back to its default action (a launcher that ignores it makes
// the kernel reap tools behind runCommand's back, and that setting survives
// exec) and makes this process a child subreaper, so that processes a tool
// leaves behind become our children and can be ended. Call once at start-up,
// before any thread starts.
void prepareChildProcesses();

// Sends `signal_number` to `pid` (negative: a process group) as kill(2)
// does. Every signal to a tool goes through here.
int sendSignal(pid_t pid, int signal_number);
// Replaces kill(2) for tests (nullptr restores it): a sender that drops
// SIGKILL simulates a child stuck in the kernel.
using SignalSender = int (*)(pid_t pid, int signal_number);
void setSignalSenderForTesting(SignalSender sender);

// fork(2) that records the new child as a running tool in the same step, so
// that no sweep of another thread can take it for an orphan. -1 on failure,
// and always after endAllTools.
pid_t forkTool();
// The tool has been reaped: it is no longer ours to track.
void forgetTool(pid_t pid);
// The tool would not end after SIGKILL: it is left behind, and later sweeps
// reap it if it ever ends.
void abandonTool(pid_t pid);

// When `pid` (a child of ours) started, in clock ticks since boot; 0 when it
// cannot be read.
uint64_t processStartTicks(pid_t pid);

// The children of ours that started at or after `since_ticks` (0: all).
// Taken just before a tool is forked, it names the children that cannot be
// that tool's orphans: start times count in clock ticks (10 ms), so a child
// started just before the tool (a test's own server) shares its tick.
std::vector<pid_t> childrenSince(uint64_t since_ticks);

// Kills and reaps every child of ours that is no running tool, started at or
// after `since_ticks` and is not in `kept` (processes adopted from a finished
// tool), repeating while killing them frees more, for at most `limit`.
// Abandoned tools that have ended are reaped too. Does nothing while SIGCHLD
// is ignored: children then vanish unreaped and their ids may be reused at
// once.
void endOrphans(uint64_t since_ticks, std::chrono::milliseconds limit,
                const std::vector<pid_t>& kept = {});

// For a program that ends at once: kills every child of ours with its
// process group (a running tool and whatever it started), again for the
// processes that killing them hands to us, for at most `limit`, and starts
// no tool from then on. Reaps nothing: the exit that follows does that.
void endAllTools(std::chrono::milliseconds limit);

}  // namespace quav
