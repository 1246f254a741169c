/*
 * Gives each relayed link a flag of its own, read by the filters of both directions, so that
 * freeze() can silence the links already made while a later link starts with a fresh, false flag.
 */
#include "support/freezing_relay.h"

#include <string>
#include <utility>

namespace tarvik::testing {

FreezingRelay::FreezingRelay(int target_port, std::shared_ptr<Links> links)
    : CountingProxy(target_port,
                    [links]() -> RelayFilters {
                      auto frozen = std::make_shared<std::atomic<bool>>(false);
                      {
                        // The refusal check and the registration share one lock, so a link made
                        // during freeze() either gets its flag set or sees the new refuse value.
                        std::lock_guard lock(links->mu);
                        if (links->refuse) return {.refuse = true};
                        links->frozen.push_back(frozen);
                      }
                      ClientFilter pass = [frozen](const char* data, std::size_t n) {
                        return frozen->load() ? std::string() : std::string(data, n);
                      };
                      return {.to_server = pass, .to_client = pass};
                    }),
      links_(std::move(links)) {}

void FreezingRelay::freeze(bool refuse_new) {
  std::lock_guard lock(links_->mu);
  links_->refuse = refuse_new;
  for (auto& f : links_->frozen) f->store(true);
}

}  // namespace tarvik::testing
