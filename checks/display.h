// Graphics checks: the DRM card nodes the kernel exposes, with lspci and
// nvidia-smi output kept as evidence, and an OpenGL renderer query through
// glxinfo in the running graphical session.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/model.h"
#include "probe/command.h"

namespace quav {

// Returns the graphics adapter nodes among the entry names of
// /sys/class/drm, in the order given: names starting with "card" that
// contain no "-" (card0 is kept, the connector card0-HDMI-A-1 is not).
std::vector<std::string> drmCardNames(const std::vector<std::string>& entries);

// The inventory result for these card nodes and the tools that were run
// (keyed "lspci", "nvidia-smi"; a tool not found is absent). DurationSeconds
// is left at 0.
DiagnosticResult judgeGPUInventory(
    const std::vector<std::string>& cards,
    const std::map<std::string, CommandResult>& commands);

// The driver result for a glxinfo run: "PASS" for exit status 0 with output,
// "INCOMPLETE" otherwise. DurationSeconds is left at 0.
DiagnosticResult judgeGPUStatus(const CommandResult& glxinfo);

// Lists the DRM card nodes and keeps lspci -nnk and nvidia-smi output;
// "INFO", or "NOT AVAILABLE" when neither DRM nor lspci shows anything.
DiagnosticResult testGPUInventory(Runner& runner);

// Asks the graphical session (DISPLAY or WAYLAND_DISPLAY) for its OpenGL
// renderer with glxinfo -B: "PASS", "INCOMPLETE" or "NOT AVAILABLE".
DiagnosticResult testGPUStatus(Runner& runner);

}  // namespace quav
