// An answer to the bench's DHCPDISCOVER, from whatever server is on the
// network: the first four bytes are the transaction it claims to answer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "probe/dhcp_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // The transaction the packet names, so that answers to it are explored.
  uint32_t xid = 0;
  if (size >= 8) {
    std::memcpy(&xid, data + 4, sizeof xid);
    xid = ntohl(xid);
  }
  std::string packet(quav::fuzz::asText(data, size));
  quav::Result<quav::DhcpOffer> offer = quav::parseDhcpOffer(packet, xid);
  if (!offer.error) (void)quav::offersBoot(offer.value);
  return 0;
}
