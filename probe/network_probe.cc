// Tested by tests/probe/network_probe_test.cc.
#include "probe/network_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace quav {
namespace {

// Counts the leading one bits of a network mask.
int prefixLength(const unsigned char* mask, size_t size) {
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((mask[i] >> bit & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

}  // namespace

std::string prefixNotation(const sockaddr* address, const sockaddr* netmask) {
  if (address == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  int length = 0;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "";
    length = 32;
    if (netmask != nullptr && netmask->sa_family == AF_INET) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(netmask);
      length = prefixLength(
          reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
    }
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return "";
    length = 128;
    if (netmask != nullptr && netmask->sa_family == AF_INET6) {
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(netmask);
      length = prefixLength(mask->sin6_addr.s6_addr, 16);
    }
  } else {
    return "";
  }
  return std::string(text) + "/" + std::to_string(length);
}

std::vector<NetworkInterface> interfacesFromList(const ifaddrs* list) {
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_name[0] == '\0') continue;
    std::string name = entry->ifa_name;
    // The list has one entry per address, so a name can recur. The pointer is looked up afresh for
    // each entry because push_back may move the vector's elements.
    NetworkInterface* found = nullptr;
    for (NetworkInterface& known : interfaces)
      if (known.Name == name) found = &known;
    if (found == nullptr) {
      interfaces.push_back({.Name = name});
      found = &interfaces.back();
    }
    if (entry->ifa_flags & IFF_LOOPBACK) found->Loopback = true;
    std::string address = prefixNotation(entry->ifa_addr, entry->ifa_netmask);
    if (!address.empty()) found->Addresses.push_back(std::move(address));
  }
  return interfaces;
}

std::vector<NetworkInterface> listNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Frees the list on return. By then the result holds its own copies of the names and addresses.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, &freeifaddrs);
  return interfacesFromList(list);
}

Error resolveHost(const std::string& host) {
  if (host.empty()) return Error{"lookup : no host name"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from returning each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status == 0) {
    freeaddrinfo(found);
    return {};
  }
  // EAI_SYSTEM means that the real reason is in errno, which is read here before another call can
  // change it.
  std::string reason =
      status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
  return Error{"lookup " + host + ": " + reason};
}

Error resolveHostUnlessStopped(
    const std::string& host, const StopFlag* stop,
    const std::function<Error(const std::string&)>& resolve) {
  if (stop == nullptr) return resolve(host);
  if (stop->requested()) return Error{"lookup " + host + ": stopped"};
  // Shared with the lookup's thread, which may outlive this call.
  struct Lookup {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    Error error;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // Host and resolve are captured by copy because the caller's references may be gone before a
    // detached lookup ends.
    std::thread([lookup, host, resolve] {
      // The lookup runs without the lock. Holding it here would block the waiting caller, which
      // must retake the mutex after each wait before it can look at the stop flag.
      Error error = resolve(host);
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->error = std::move(error);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return resolve(host);  // no thread to spare: wait as before
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  // A finished lookup is noticed before a stop, so its result is returned even when both have
  // happened. The loop also makes a spurious wake-up harmless.
  while (!lookup->done) {
    if (stop->requested()) return Error{"lookup " + host + ": stopped"};
    // Waiting releases the mutex so that the lookup's thread can store its result. Its notify ends
    // the wait at once, while the timeout is there for the stop flag, which does not signal this
    // condition variable.
    lookup->done_cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return lookup->error;
}

}  // namespace quav
