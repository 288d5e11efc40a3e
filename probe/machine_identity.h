// What a PC says of itself to a bench server: the MAC address of the
// interface it reaches the network through, and the system's serial and
// model from DMI. Read through hostPath(), so tests use a fixture tree.
#pragma once

#include <string>
#include <string_view>

namespace quav {

struct MachineIdentity {
  std::string Mac;     // "aa:bb:cc:dd:ee:ff"; "" when none was found
  std::string Serial;  // "" when DMI has none
  std::string Model;
};

// The interface of the default IPv4 route in /proc/net/route text; "" when
// there is none.
std::string defaultRouteInterface(std::string_view route_table);

// The MAC of the default route's interface, else of the first interface (by
// name) with a real MAC; DMI's product_serial and product_name.
MachineIdentity readMachineIdentity();

}  // namespace quav
