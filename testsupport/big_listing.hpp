// A profile's nodes and groups whose listing (the core's proxy list with
// every group's members) is far longer than the profile: each node has a
// long name, and each group lists every node by it.
#pragma once

#include <string>

namespace testsupport {

struct BigListing {
  std::string proxies;  // entries of the proxies section
  std::string groups;   // entries of the proxy-groups section
};

// nodes socks5 nodes on a port that refuses, names nameLength long; groups
// select groups that take in every node of the profile.
inline BigListing ManyLongNamedNodes(int nodes, std::size_t nameLength, int groups, int refusedPort) {
  BigListing out;
  for (int i = 0; i < nodes; ++i) {
    std::string name = "node-" + std::to_string(i) + "-";
    name.append(nameLength > name.size() ? nameLength - name.size() : 0, 'x');
    out.proxies += "  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(refusedPort) +
                   "}\n";
  }
  for (int g = 0; g < groups; ++g)
    out.groups += "  - {name: everything-" + std::to_string(g) + ", type: select, include-all: true}\n";
  return out;
}

}  // namespace testsupport
