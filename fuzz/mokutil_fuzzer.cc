// "mokutil --sb-state" (and the other security texts beside it) as the
// security check reports them.
#include <cstddef>
#include <cstdint>

#include "checks/os_services.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
}  // namespace

// Fields: mokutil stdout, mokutil stderr, getenforce stdout, the kernel
// taint text, the AppArmor flag.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), 5);
  f.resize(5);
  quav::SecurityFacts facts{
      .KernelTainted = f[3],
      .SecureBoot = quav::CommandResult{.Command = "mokutil --sb-state",
                                        .ExitCode = f[1].empty() ? 0 : 1,
                                        .Stdout = f[0],
                                        .Stderr = f[1]},
      .SELinux = quav::CommandResult{.Command = "getenforce", .Stdout = f[2]},
      .AppArmorEnabled = f[4]};
  (void)quav::judgeSecurity(facts);
  return 0;
}
