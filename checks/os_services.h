// Failed systemd units, and the privilege and security configuration the
// scan ran with.
#pragma once

#include <optional>
#include <string>

#include "model/model.h"
#include "probe/command.h"

namespace quav {

// Judges "systemctl --failed --no-legend --plain": "NOT AVAILABLE" when the
// system was not booted with systemd, "WARNING" with up to 100 failed-unit
// lines, else "PASS". DurationSeconds is left at zero.
DiagnosticResult judgeFailedUnits(const CommandResult& systemctl);

// The check: "NOT AVAILABLE" without systemctl on PATH.
DiagnosticResult testServices(Runner& runner);

struct SecurityFacts {
  unsigned EffectiveUID = 0;
  std::string KernelTainted{};                   // "" when unreadable
  std::optional<CommandResult> SecureBoot{};     // "mokutil --sb-state"
  std::optional<CommandResult> SELinux{};        // "getenforce"
  std::optional<std::string> AppArmorEnabled{};  // absent without the module
};

// Reads the effective user id, /proc/sys/kernel/tainted, mokutil and
// getenforce (each only when on PATH) and the AppArmor enabled flag.
SecurityFacts readSecurityFacts(const StopFlag* stop = nullptr);

// Records the facts as detail lines and Raw values; "PASS" for root, else
// "INCOMPLETE". DurationSeconds is left at zero.
DiagnosticResult judgeSecurity(const SecurityFacts& facts);

// The check.
DiagnosticResult testSecurityConfiguration(Runner& runner);

}  // namespace quav
