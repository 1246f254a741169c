// A relay (support/counting_proxy.h) whose links can freeze: from freeze()
// on, the connections it holds pass nothing either way and are never
// closed, as a link that went silent, while connections made later pass
// as before (a node that answers a new connection the whole time).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "support/counting_proxy.h"

namespace tarvik::testing {

class FreezingRelay : public CountingProxy {
 public:
  explicit FreezingRelay(int target_port) : FreezingRelay(target_port, std::make_shared<Links>()) {}

  // Freezes every connection held now; with `refuse_new`, connections
  // made from then on are closed at once (a node no longer reached).
  void freeze(bool refuse_new = false);

 private:
  struct Links {
    std::mutex mu;
    std::vector<std::shared_ptr<std::atomic<bool>>> frozen;  // guarded by mu
    bool refuse = false;                                     // guarded by mu
  };
  FreezingRelay(int target_port, std::shared_ptr<Links> links);

  std::shared_ptr<Links> links_;
};

}  // namespace tarvik::testing
