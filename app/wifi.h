// Joining a Wi-Fi network from the live system: the technician's dialogue
// (--wifi) and the join at boot of a shop's own network (--wifi --join
// SSID, the passphrase on standard input).
#pragma once

#include <string>

#include "app/options.h"

namespace quav {

// Runs the dialogue on standard input and standard output (a terminal):
// the networks seen, one chosen by number, its passphrase read with echo
// off, the join and its result; "r" scans again, "q" leaves. With
// `options.Join`, no dialogue: the passphrase is the first line of
// standard input (none for an open network). Returns 0 when joined, 1 when
// not (left, failed, no Wi-Fi adapter).
int runWifi(const Options& options);

}  // namespace quav
