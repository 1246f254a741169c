// The node record tests and benchmarks seed registries with: 127.0.0.1,
// user "ops", key authentication, on `port`.
#pragma once

#include <string>

#include "cluster/model.h"

namespace tarvik::testing {

inline cluster::Cluster loopbackNode(std::string id, std::string name, int port = 22) {
  cluster::Cluster c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.host = "127.0.0.1";
  c.port = port;
  c.user = "ops";
  c.auth_method = "key";
  return c;
}

}  // namespace tarvik::testing
