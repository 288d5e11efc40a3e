// Tested by tests/probe/machine_identity_test.cc.
#include "probe/machine_identity.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr char kNullMac[] = "00:00:00:00:00:00";

// A MAC as sysfs writes it, lower case; "" for anything else.
std::string sysfsMac(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
    return "";
  std::string mac =
      toLower(readTrimmed(hostPath("/sys/class/net/" + name + "/address")));
  if (mac.size() != 17 || mac == kNullMac) return "";
  for (size_t i = 0; i < mac.size(); ++i) {
    char c = mac[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i % 3 == 2 ? c != ':' : !hex) return "";
  }
  return mac;
}

}  // namespace

std::string defaultRouteInterface(std::string_view route_table) {
  bool header = true;
  for (const std::string& line : split(route_table, '\n')) {
    std::vector<std::string> columns = fields(line);
    if (header) {
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags ... Mask: destination and mask 0.
    if (columns.size() >= 8 && columns[1] == "00000000" &&
        columns[7] == "00000000")
      return columns[0];
  }
  return "";
}

MachineIdentity readMachineIdentity() {
  MachineIdentity identity;
  std::string routes;
  readFile(hostPath("/proc/net/route"), routes);
  identity.Mac = sysfsMac(defaultRouteInterface(routes));
  if (identity.Mac.empty()) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator
             it(hostPath("/sys/class/net"), error),
         end;
         !error && it != end; it.increment(error))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      if (name != "lo" && !(identity.Mac = sysfsMac(name)).empty()) break;
  }
  identity.Serial = readTrimmed(hostPath("/sys/class/dmi/id/product_serial"));
  identity.Model = readTrimmed(hostPath("/sys/class/dmi/id/product_name"));
  return identity;
}

}  // namespace quav
