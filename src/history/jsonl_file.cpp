#include "history/jsonl_file.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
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

// True when the line is one of ours stamped before `since`: it can be
// dropped without parsing the rest of it.
bool stampedBefore(std::string_view line, base::Time since) {
  if (!line.starts_with(kStampPrefix)) return false;
  std::string_view rest = line.substr(kStampPrefix.size());
  const std::size_t end = rest.substr(0, kMaxStamp).find('"');
  if (end == std::string_view::npos) return false;
  auto stamp = base::Time::parseRfc3339(rest.substr(0, end));
  return stamp && *stamp < since;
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

base::Status appendJsonLine(const std::string& dir, const std::string& file, std::string_view line,
                            const StoreErrors& errors) {
  if (auto st = base::fs::mkdirAll(dir, 0700); !st) {
    return base::fail(wrapIf(errors.create_dir, st.error()));
  }
  bool opened = false;
  if (auto st = base::fs::appendLine(file, line, 0600, &opened); !st) {
    return base::fail(wrapIf(opened ? errors.append : errors.open, st.error()));
  }
  return {};
}

std::size_t ScanThreads::defaultScanWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 8);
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

// Helper threads for the pieces of each block after the first, which the
// caller parses itself; kept for the whole scan. One round at a time.
class PieceWorkers {
 public:
  using Parse = std::function<void(std::size_t slot, std::string_view piece)>;

  PieceWorkers(std::size_t helpers, Parse parse) : parse_(std::move(parse)) {
    threads_.reserve(helpers);
    for (std::size_t i = 1; i <= helpers; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~PieceWorkers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      ++round_;
    }
    start_.notify_all();
    threads_.clear();  // joins
  }
  PieceWorkers(const PieceWorkers&) = delete;
  PieceWorkers& operator=(const PieceWorkers&) = delete;

  // Parses pieces[0] here and the others on the helpers; returns when all
  // are done. At most one piece more than there are helpers.
  void run(const std::vector<std::string_view>& pieces) {
    {
      std::lock_guard lock(mu_);
      pieces_ = &pieces;
      pending_ = pieces.size() - 1;
      ++round_;
    }
    start_.notify_all();
    parse_(0, pieces[0]);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void loop(std::size_t slot) {
    std::uint64_t seen = 0;
    for (;;) {
      std::string_view piece;
      {
        std::unique_lock lock(mu_);
        start_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        if (stop_) return;
        if (slot >= pieces_->size()) continue;
        piece = (*pieces_)[slot];
      }
      parse_(slot, piece);
      std::lock_guard lock(mu_);
      if (--pending_ == 0) done_.notify_one();
    }
  }

  Parse parse_;
  std::mutex mu_;
  std::condition_variable start_, done_;
  const std::vector<std::string_view>* pieces_ = nullptr;  // guarded by mu_
  std::size_t pending_ = 0;                                // guarded by mu_
  std::uint64_t round_ = 0;                                // guarded by mu_
  bool stop_ = false;                                      // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace

base::Status scanJsonLinesInParallel(
    const std::string& file, base::Time since, const StoreErrors& errors,
    const ScanThreads& threads,
    const std::function<void(std::size_t slot, base::json::Value)>& decode,
    const std::function<bool(std::size_t slot)>& drain) {
  const std::size_t workers = std::max<std::size_t>(threads.workers, 1);
  std::vector<simdjson::dom::parser> parsers(workers);
  const bool filter = !since.isZero();
  auto parsePiece = [&](std::size_t slot, std::string_view piece) {
    base::fs::forEachLine(piece, kMaxLine, [&](std::string_view raw) {
      const std::string_view line = base::trimSpace(raw);
      if (line.empty() || (filter && stampedBefore(line, since))) return true;
      if (auto doc = base::json::parse(parsers[slot], line)) decode(slot, *doc);
      return true;
    });
  };
  std::unique_ptr<PieceWorkers> helpers;
  bool opened = false;
  auto st = base::fs::scanLineRuns(
      file, {.max_line = kMaxLine, .block_size = std::max<std::size_t>(threads.block, 1) * workers},
      [&](std::string_view run) {
        const std::size_t wanted =
            std::min(workers, std::max<std::size_t>(run.size() / std::max<std::size_t>(
                                                                     threads.min_piece, 1),
                                                    1));
        auto pieces = splitAtLines(run, wanted);
        if (pieces.size() <= 1) {
          if (!pieces.empty()) parsePiece(0, pieces[0]);
        } else {
          // Small files never start a thread.
          if (!helpers) helpers = std::make_unique<PieceWorkers>(workers - 1, parsePiece);
          helpers->run(pieces);
        }
        for (std::size_t slot = 0; slot < pieces.size(); ++slot) {
          if (!drain(slot)) return false;
        }
        return true;
      },
      {}, &opened);
  return scanOutcome(st, opened, errors);
}

}  // namespace tarvik::history
