// The steps the history stores share: one JSON record per line, appended
// with one write and read back by a streaming scan that filters on the time
// stamp; and the members of RecordStore built on them. Used by the store
// implementations, and for the scan's thread count by readers that read
// several stores' files side by side.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_decode.h"
#include "base/time.h"
#include "history/record_store.h"

namespace tarvik::history {

// The error contexts of one store. An empty context passes the cause on
// unwrapped; `scan` is always given.
struct StoreErrors {
  std::string_view create_dir = {};
  std::string_view open = {};
  std::string_view marshal = {};
  std::string_view append = {};
  std::string_view scan = {};
};

// What sets one store apart besides its record type.
template <class Record>
struct StoreRules {
  StoreErrors errors;
  // Records failing this are neither written nor loaded.
  bool (*keep)(const Record&);
  // Initial capacity of a loaded list.
  std::size_t reserve;
  // When set, tried on each line before the JSON decoder: true when it
  // decoded the line into the record (every field overwritten) exactly as
  // readJson would have, false to leave the line to readJson.
  bool (*quick)(std::string_view line, Record& out) = nullptr;
};

// base (or "." when blank) joined with "history" and `name`, cleaned.
[[nodiscard]] std::string storeDir(std::string_view base, std::string_view name);
// dir joined with the file id of `id` and ".jsonl".
[[nodiscard]] std::string storePath(const std::string& dir, std::string_view id);
// Fails with "empty cluster id" when `id` is blank.
[[nodiscard]] base::Status checkClusterID(std::string_view id);
// The clock stores use unless given one.
[[nodiscard]] const base::Clock& systemClock();

// Creates `dir` (0700) and appends `line` to `file` (0600) in one write.
[[nodiscard]] base::Status appendJsonLine(const std::string& dir, const std::string& file,
                                          std::string_view line, const StoreErrors& errors);


// How a scan spreads over threads: the file is read in blocks of about
// `block` bytes per worker, a block's lines are split among at most
// `workers` threads while the caller reads the next block (all on the
// caller's thread while blocks are under `min_piece` per worker, and always
// with one worker) and the records of the pieces are visited in file order.
struct ScanThreads {
  std::size_t workers = defaultScanWorkers();
  std::size_t block = std::size_t{256} << 10;  // per worker
  std::size_t min_piece = std::size_t{16} << 10;

  // How many slots a scan's `decode` and `drain` see: two runs' worth.
  std::size_t slots() const { return 2 * std::max<std::size_t>(workers, 1); }

  // The cores this process may run on, at most 8.
  static std::size_t defaultScanWorkers();
};

// Streams `file` and decodes every line that may hold a record stamped at
// or after `since` (every line when since is zero). Blank, undecodable and
// overlong (over 8 MiB) lines are skipped. A line that starts with our own
// `{"timestamp":"...` prefix and is stamped before `since` is skipped
// without a full parse, so a later duplicate "timestamp" key in such a line
// is not looked at. A missing file visits nothing; other open failures are
// wrapped with errors.open, read failures with errors.scan.
//
// The work is spread over threads: `decode(slot, doc)` runs on a worker
// thread for each document of its piece, in file order within a slot
// (slot < threads.slots()); after each block `drain(slot)` runs on the
// calling thread for every slot of the block in file order, and returns
// false to stop the scan. The next block is read and parsed meanwhile.
// `quick(slot, line)`, when given, sees each line first, trimmed, and
// returns true when it took the line, which is then not parsed.
[[nodiscard]] base::Status scanJsonLinesInParallel(
    const std::string& file, base::Time since, const StoreErrors& errors,
    const ScanThreads& threads,
    const std::function<void(std::size_t slot, base::json::Value)>& decode,
    const std::function<bool(std::size_t slot)>& drain,
    const std::function<bool(std::size_t slot, std::string_view line)>& quick = {});

template <class Record>
base::Status appendRecord(const std::string& dir, const base::Clock& clock, std::string_view id,
                          Record record, const StoreRules<Record>& rules) {
  if (auto st = checkClusterID(id); !st) return st;
  if (record.timestamp.isZero()) record.timestamp = clock.now().utc();
  if (!rules.keep(record)) return {};
  // Encoding first: a record that cannot be written leaves no trace.
  auto line = base::json::encode(record, base::JsonStyle{.indent = "", .escape_html = true});
  if (!line) {
    if (rules.errors.marshal.empty()) return base::fail(line.error());
    return base::fail(base::wrap(rules.errors.marshal, line.error()));
  }
  return appendJsonLine(dir, storePath(dir, id), *line, rules.errors);
}

// The records of the store file of `id` stamped at or after `since` that
// `rules.keep`, to `fn` in file order until it returns false. Lines are
// decoded on worker threads; what `fn` sees is what a line-by-line scan
// gives.
template <class Record>
base::Status scanRecords(const std::string& dir, std::string_view id, base::Time since,
                         const StoreRules<Record>& rules, const std::function<bool(Record&&)>& fn,
                         const ScanThreads& threads = {}) {
  if (auto st = checkClusterID(id); !st) return st;
  // The records of one piece. Those handed on stay in place to be decoded
  // over again, so a scan whose visitor keeps nothing reuses their storage.
  struct Slot {
    std::vector<Record> records;
    std::size_t kept = 0;

    Record& next() {
      if (kept == records.size()) records.emplace_back();
      return records[kept];
    }
  };
  std::vector<Slot> slots(threads.slots());
  auto keepNext = [&](Slot& s) {
    const Record& record = s.records[s.kept];
    if (!since.isZero() && record.timestamp < since) return;
    if (!rules.keep(record)) return;
    ++s.kept;
  };
  std::function<bool(std::size_t, std::string_view)> quick;
  if (rules.quick != nullptr) {
    quick = [&](std::size_t slot, std::string_view line) {
      Slot& s = slots[slot];
      if (!rules.quick(line, s.next())) return false;
      keepNext(s);
      return true;
    };
  }
  return scanJsonLinesInParallel(
      storePath(dir, id), since, rules.errors, threads,
      [&](std::size_t slot, base::json::Value doc) {
        Slot& s = slots[slot];
        Record& record = s.next();
        record = Record{};
        if (!readJson(doc, record, "")) return;
        keepNext(s);
      },
      [&](std::size_t slot) {
        Slot& s = slots[slot];
        bool more = true;
        for (std::size_t i = 0; i < s.kept && more; ++i) more = fn(std::move(s.records[i]));
        s.kept = 0;
        return more;
      },
      quick);
}

template <class Record>
base::Result<std::vector<Record>> loadRecords(const std::string& dir, std::string_view id,
                                              base::Time since, const StoreRules<Record>& rules,
                                              const ScanThreads& threads = {}) {
  std::vector<Record> out;
  out.reserve(rules.reserve);
  auto st = scanRecords<Record>(
      dir, id, since, rules,
      [&](Record&& r) {
        out.push_back(std::move(r));
        return true;
      },
      threads);
  if (!st) return base::fail(st.error());
  return out;
}

}  // namespace tarvik::history

namespace tarvik::history {

template <class Record>
std::string RecordStore<Record>::Path(std::string_view id) const {
  return storePath(dir_, id);
}

template <class Record>
base::Status RecordStore<Record>::Append(std::string_view id, Record record) const {
  return appendRecord(dir_, *clock_, id, std::move(record), *rules_);
}

template <class Record>
base::Result<std::vector<Record>> RecordStore<Record>::Load(std::string_view id,
                                                            base::Time since) const {
  return loadRecords(dir_, id, since, *rules_);
}

template <class Record>
base::Result<std::vector<Record>> RecordStore<Record>::LoadOnThisThread(std::string_view id,
                                                                        base::Time since) const {
  return loadRecords(dir_, id, since, *rules_, ScanThreads{.workers = 1});
}

template <class Record>
base::Status RecordStore<Record>::scan(std::string_view id, base::Time since,
                                       const std::function<bool(Record&&)>& fn) const {
  return scanRecords(dir_, id, since, *rules_, fn);
}

}  // namespace tarvik::history
