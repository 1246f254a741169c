// The handle every history store is: one directory of JSON-lines files, one
// file per node, of one record type. Each store (network_store.h,
// capacity_store.h, availability_store.h) is this template over its record
// and its rules, with its own named constructors.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tarvik::history {

template <class Record>
struct StoreRules;

// It holds only the directory, a clock and the store's rules, keeps no file
// open and takes no lock: handles may be copied and used from several
// threads and processes at once. Lines from concurrent appenders interleave
// whole, in no fixed time order. The members are instantiated by each
// store's .cpp.
template <class Record>
class RecordStore {
 public:
  const std::string& dir() const { return dir_; }
  // dir()/<sanitizeClusterID(id)>.jsonl
  [[nodiscard]] std::string Path(std::string_view id) const;

  // Appends one line; a zero time stamp becomes the clock's time in UTC. A
  // record the store does not keep is not written (and succeeds). Fails
  // with "empty cluster id" or the store's create, open, encode or write
  // error; a record that cannot be encoded writes nothing.
  [[nodiscard]] base::Status Append(std::string_view id, Record record) const;

  // The kept records stamped at or after `since` (all when it is zero), in
  // file order. A missing file gives none; damaged lines are skipped. Fails
  // with "empty cluster id", the store's open error or its scan error (and
  // then returns nothing).
  [[nodiscard]] base::Result<std::vector<Record>> Load(std::string_view id, base::Time since) const;
  // Load on the calling thread alone, for callers that spread their own
  // work over threads: the same records and errors.
  [[nodiscard]] base::Result<std::vector<Record>> LoadOnThisThread(std::string_view id,
                                                                   base::Time since) const;
  // Load's records one at a time without holding them all; `fn` returns
  // false to stop. Same errors as Load; records seen before a read error
  // have already been given to `fn`.
  [[nodiscard]] base::Status scan(std::string_view id, base::Time since,
                                  const std::function<bool(Record&&)>& fn) const;

 protected:
  // The clock and the rules must outlive the store.
  RecordStore(std::string dir, const base::Clock& clock, const StoreRules<Record>& rules)
      : dir_(std::move(dir)), clock_(&clock), rules_(&rules) {}

 private:
  std::string dir_;
  const base::Clock* clock_;
  const StoreRules<Record>* rules_;
};

}  // namespace tarvik::history
