#pragma once
// ScratchNetwork: runs a piece of test code in a forked child inside a network namespace made
// for it, holding only the loopback and the Ethernet links the test describes (dummy links,
// or tap links where the kernel has no dummy driver). With own_sysfs the child also gets a
// mount namespace with a sysfs of its own namespace, as containers have. Needs root; where
// the namespace cannot be made the result says why, for GTEST_SKIP.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ds::test {

struct ScratchLink {
  std::string name;               // "d0"
  std::string mac;                // "02:11:22:33:44:55"
  std::vector<std::string> ipv4;  // "10.9.8.7/24", in the order they are added
  std::vector<std::string> ipv6;  // "fd00::7/64"
  std::string gateway;            // a default route through this IPv4 gateway, if not empty
  int metric = 0;                 // of that route
};

struct ScratchNetworkResult {
  std::string skip_reason;                    // not empty: the namespace could not be made
  std::string error;                          // not empty: the set-up or the child failed
  std::map<std::string, std::string> values;  // what the body reported
};

// The body runs in the child and reports what it found as key/value pairs; keys and values
// must not hold line breaks. Waits for the child however long it takes.
ScratchNetworkResult RunInScratchNetwork(
    const std::vector<ScratchLink>& links, bool own_sysfs,
    const std::function<std::map<std::string, std::string>()>& body);

}  // namespace ds::test
