// The bench server (--bench-server): on the one wired interface it is
// given, dnsmasq in proxy-DHCP mode with TFTP for the first boot stage, our
// HTTP server for the kernel, the initrd and the machines' API, the kept
// reports, and a screen listing the machines as they report in.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/bench_state.h"
#include "probe/dhcp_probe.h"
#include "probe/errors.h"

namespace quav {

struct MainHost;
struct Options;

// The files a served directory must hold, relative to it.
std::vector<std::string> benchLayout();

// True for an interface name as the kernel takes it: 1 to 15 bytes of
// letters, digits, "-", "_", "." and ":" (no "/" and no blank).
bool interfaceName(const std::string& name);

// dnsmasq's configuration: `text` (the served directory's dnsmasq.conf.in)
// with @INTERFACE@ @SUBNET@ @NETMASK@ @ADDRESS@ @TFTP_ROOT@ @PORT@ filled
// in, and lines added that keep dnsmasq to `interface`, off DNS and out of
// giving addresses. Errors for a template that would let it answer on
// another interface, give out addresses (a dhcp-range that is not a proxy
// range) or read other configuration files.
Result<std::string> dnsmasqConfig(const std::string& text,
                                  const std::string& interface,
                                  const InterfaceIPv4& address,
                                  const std::string& tftp_root, int port);

// The screen: one row per machine and the problems, as lines.
std::vector<std::string> benchScreen(const std::vector<BenchMachine>& machines,
                                     const std::vector<std::string>& problems,
                                     const std::string& listening);

// The --bench-server mode. Returns 1 when it refused to start (the reason
// on screen), 0 after "quit". The end of its input leaves it serving until
// a signal ends the program.
int runBenchServer(const Options& options, const MainHost& host);

}  // namespace quav
