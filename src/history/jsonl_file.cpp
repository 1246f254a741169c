#include "history/jsonl_file.h"

#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/text.h"
#include "base/trust.h"
#include "history/sanitize.h"

namespace tarvik::history {
namespace {

// Files are never pruned, so a scan reads far more lines than it keeps;
// lines longer than this are damage, skipped like any other bad line.
constexpr std::size_t kMaxLine = std::size_t{8} << 20;

constexpr std::string_view kStampPrefix = R"({"timestamp":")";
// Longest RFC 3339 text we accept in the fast path:
// "2006-01-02T15:04:05.999999999+07:00" is 35 bytes.
constexpr std::size_t kMaxStamp = 40;

constexpr base::trust::FileRule kHistoryFileRule{"history file"};

// A store's file lies in <data dir>/history/<store>/; a file elsewhere is
// judged in its own directory.
std::string dataDirOf(const std::string& file) {
  const std::string history = base::path::dir(base::path::dir(file));
  return base::path::base(history) == "history" ? base::path::dir(history) : base::path::dir(file);
}

base::Error wrapIf(std::string_view context, const base::Error& cause) {
  return context.empty() ? cause : base::wrap(context, cause);
}

// A scan's result in the store's words: a missing file is no error.
base::Status scanOutcome(const base::Status& st, bool opened, const StoreErrors& errors) {
  if (st) return {};
  if (!opened) {
    if (base::is(st.error(), base::ErrNotExist)) return {};
    return base::fail(wrapIf(errors.open, st.error()));
  }
  return base::fail(base::wrap(errors.scan, st.error()));
}

// A since filter's bound, with what a bytewise test of UTC stamps needs:
// "2006-01-02T15:04:05" of the bound in UTC and its nanoseconds.
struct SinceBound {
  explicit SinceBound(base::Time t) : since(t) {
    const base::Time u = t.utc();
    if (u.year() < 1000 || u.year() > 9999) return;
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d", u.year(), u.month(),
                  u.day(), u.hour(), u.minute(), u.second());
    nanos = u.nanosecond();
    bytewise = true;
  }

  base::Time since;
  std::array<char, 20> text{};  // 19 characters and a NUL
  std::int32_t nanos = 0;
  bool bytewise = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The two digits at `at` as a number, or -1.
int twoDigits(std::string_view s, std::size_t at) {
  if (!isDigit(s[at]) || !isDigit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Whether `stamp` lies before the bound, told from its text alone when it
// is "2006-01-02T15:04:05Z" with up to nine fractional digits and a date
// and time that no calendar rule can refuse (a day up to the 28th, no leap
// second); nothing for any other text, which then has to be parsed.
std::optional<bool> utcStampBefore(std::string_view stamp, const SinceBound& bound) {
  if (!bound.bytewise || stamp.size() < 20 || stamp.back() != 'Z') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3}) {
    if (!isDigit(stamp[i])) return std::nullopt;
  }
  if (stamp[0] == '0' || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' ||
      stamp[13] != ':' || stamp[16] != ':') {
    return std::nullopt;
  }
  const int month = twoDigits(stamp, 5), day = twoDigits(stamp, 8), hour = twoDigits(stamp, 11),
            minute = twoDigits(stamp, 14), second = twoDigits(stamp, 17);
  if (month < 1 || month > 12 || day < 1 || day > 28 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  std::int32_t nanos = 0;
  if (stamp.size() > 20) {
    const std::string_view fraction = stamp.substr(20, stamp.size() - 21);
    if (stamp[19] != '.' || fraction.empty() || fraction.size() > 9) return std::nullopt;
    std::int32_t scale = 100'000'000;
    for (char c : fraction) {
      if (!isDigit(c)) return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (const int order = std::memcmp(stamp.data(), bound.text.data(), 19); order != 0) {
    return order < 0;
  }
  return nanos < bound.nanos;
}

// True when the line is one of ours stamped before the bound: it can be
// dropped without parsing the rest of it.
bool stampedBefore(std::string_view line, const SinceBound& bound) {
  if (!line.starts_with(kStampPrefix)) return false;
  std::string_view rest = line.substr(kStampPrefix.size());
  const std::size_t end = rest.substr(0, kMaxStamp).find('"');
  if (end == std::string_view::npos) return false;
  const std::string_view text = rest.substr(0, end);
  if (auto before = utcStampBefore(text, bound)) return *before;
  auto stamp = base::Time::parseRfc3339(text);
  return stamp && *stamp < bound.since;
}

}  // namespace

std::string storeDir(std::string_view base, std::string_view name) {
  if (base::trimSpace(base).empty()) base = ".";
  return base::path::join({base, "history", name});
}

std::string storePath(const std::string& dir, std::string_view id) {
  return base::path::join({dir, sanitizeClusterID(id) + ".jsonl"});
}

base::Status checkClusterID(std::string_view id) {
  if (base::trimSpace(id).empty()) return base::fail("empty cluster id");
  return {};
}

const base::Clock& systemClock() {
  static const base::SystemClock clock;
  return clock;
}

base::Status appendJsonLine(const std::string& /*dir*/, const std::string& file, std::string_view line,
                            const StoreErrors& errors) {
  const std::string data_dir = dataDirOf(file);
  if (auto st = base::trust::makeDirs(data_dir, file, kHistoryFileRule.what); !st) {
    if (base::is(st.error(), base::trust::ErrUntrusted)) return st;
    return base::fail(wrapIf(errors.create_dir, st.error()));
  }
  bool opened = false;
  if (auto st = base::trust::appendLine(data_dir, file, line, kHistoryFileRule, &opened);
      !st) {
    if (base::is(st.error(), base::trust::ErrUntrusted)) return st;
    return base::fail(wrapIf(opened ? errors.append : errors.open, st.error()));
  }
  return {};
}

std::size_t ScanThreads::defaultScanWorkers() {
  // Every scan asks; the cores the process may use are counted once.
  static const std::size_t workers = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(cores, 1)), 1, 8);
  }();
  return workers;
}

namespace {

// `run` cut into at most `pieces` parts of whole lines.
std::vector<std::string_view> splitAtLines(std::string_view run, std::size_t pieces) {
  std::vector<std::string_view> out;
  const std::size_t step = run.size() / pieces + 1;
  while (!run.empty()) {
    std::size_t cut = std::min(run.size(), step);
    if (cut < run.size()) {
      const std::size_t nl = run.find('\n', cut - 1);
      cut = nl == std::string_view::npos ? run.size() : nl + 1;
    }
    out.push_back(run.substr(0, cut));
    run.remove_prefix(cut);
  }
  return out;
}

// Threads that parse the pieces of the runs in flight while the caller
// reads the next run and hands the records of the last one on. Piece i of
// every run goes to thread i, so each thread's allocations are freed
// before it makes the same again, and memory stays flat. Runs are numbered
// from zero; at most two are in flight at once.
class PieceWorkers {
 public:
  using Parse = std::function<void(std::size_t worker, std::size_t slot, std::string_view piece)>;

  PieceWorkers(std::size_t threads, Parse parse) : parse_(std::move(parse)), queues_(threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~PieceWorkers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    threads_.clear();  // joins
  }
  PieceWorkers(const PieceWorkers&) = delete;
  PieceWorkers& operator=(const PieceWorkers&) = delete;

  // Queues the pieces (at most one a thread) of run `run`, to be parsed into
  // first_slot + index.
  void post(std::size_t run, std::size_t first_slot, const std::vector<std::string_view>& pieces) {
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        queues_[i].push_back({.run = run, .slot = first_slot + i, .piece = pieces[i]});
      }
      pending_[run % 2] += pieces.size();
    }
    work_.notify_all();
  }

  // Returns once every piece of run `run` is parsed.
  void wait(std::size_t run) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_[run % 2] == 0; });
  }

 private:
  struct Task {
    std::size_t run;
    std::size_t slot;
    std::string_view piece;
  };

  void loop(std::size_t worker) {
    std::deque<Task>& queue = queues_[worker];
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !queue.empty(); });
      if (stop_) return;
      const Task task = queue.front();
      queue.pop_front();
      lock.unlock();
      parse_(worker, task.slot, task.piece);
      lock.lock();
      if (--pending_[task.run % 2] == 0) done_.notify_one();
    }
  }

  Parse parse_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::vector<std::deque<Task>> queues_;     // guarded by mu_
  std::array<std::size_t, 2> pending_ = {};  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace

base::Status scanJsonLinesInParallel(
    const std::string& file, base::Time since, const StoreErrors& errors,
    const ScanThreads& threads,
    const std::function<void(std::size_t slot, base::json::Value)>& decode,
    const std::function<bool(std::size_t slot)>& drain,
    const std::function<bool(std::size_t slot, std::string_view line)>& quick) {
  if (auto judged = base::trust::checkPath(dataDirOf(file), file, kHistoryFileRule); !judged) {
    if (base::is(judged.error(), base::trust::ErrUntrusted)) return judged;
    return scanOutcome(judged, false, errors);
  }
  const std::size_t workers = std::max<std::size_t>(threads.workers, 1);
  auto reader = base::fs::LineRunReader::open(
      file, {.lines = {.max_line = kMaxLine,
                       .block_size = std::max<std::size_t>(threads.block, 1) * workers},
             .buffers = 2,
             .padding = simdjson::SIMDJSON_PADDING});
  if (!reader) return scanOutcome(base::fail(reader.error()), false, errors);

  std::vector<simdjson::dom::parser> parsers(workers);
  const bool filter = !since.isZero();
  const SinceBound bound(since);
  auto parsePiece = [&](std::size_t worker, std::size_t slot, std::string_view piece) {
    base::fs::forEachLine(piece, kMaxLine, [&](std::string_view raw) {
      const std::string_view line = base::trimSpace(raw);
      if (line.empty() || (filter && stampedBefore(line, bound))) return true;
      if (quick && quick(slot, line)) return true;
      // The buffer holds SIMDJSON_PADDING readable bytes past every run, so
      // a line is parsed where it lies.
      const std::size_t readable = line.size() + simdjson::SIMDJSON_PADDING;
      if (auto doc = base::json::parse(parsers[worker], line, readable)) decode(slot, *doc);
      return true;
    });
  };
  // Run n goes to slots (n % 2) * workers onwards, so the records of one run
  // are handed on while the next is parsed.
  std::array<std::size_t, 2> pieces_of = {};
  auto drainRun = [&](std::size_t run) {
    const std::size_t first = run % 2 * workers;
    for (std::size_t i = 0; i < pieces_of[run % 2]; ++i) {
      if (!drain(first + i)) return false;
    }
    return true;
  };
  std::unique_ptr<PieceWorkers> helpers;
  // The run whose pieces are being parsed while the next one is read.
  bool busy = false;
  std::size_t in_flight = 0;
  for (std::size_t run_index = 0;; ++run_index) {
    auto run = reader->next();
    if (!run) {
      // What was read before the failure is still handed on.
      if (busy) {
        helpers->wait(in_flight);
        drainRun(in_flight);
      }
      return scanOutcome(base::fail(run.error()), true, errors);
    }
    if (run->empty()) break;
    const std::size_t wanted = std::min(
        workers, std::max<std::size_t>(
                     run->size() / std::max<std::size_t>(threads.min_piece, 1), 1));
    auto pieces = splitAtLines(*run, wanted);
    const std::size_t first = run_index % 2 * workers;
    pieces_of[run_index % 2] = pieces.size();
    if (pieces.size() <= 1 && !helpers) {
      // Small files never start a thread.
      if (!pieces.empty()) parsePiece(0, first, pieces[0]);
      if (!drainRun(run_index)) return {};
      continue;
    }
    if (!helpers) helpers = std::make_unique<PieceWorkers>(workers, parsePiece);
    helpers->post(run_index, first, pieces);
    if (busy) {
      helpers->wait(in_flight);
      if (!drainRun(in_flight)) {
        // No piece is left in flight behind.
        helpers->wait(run_index);
        return {};
      }
    }
    busy = true;
    in_flight = run_index;
  }
  if (busy) {
    helpers->wait(in_flight);
    drainRun(in_flight);
  }
  return {};
}

}  // namespace tarvik::history
