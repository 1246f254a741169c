#include "monitor/iface_points.h"

#include <array>

namespace tarvik::monitor {

namespace {
// 128 points make a block of about 5.5 KiB: the allocator's own header and
// the block pointer are shared by so many points that they cost well under
// a byte each, and a half-used last block stays small.
constexpr std::size_t kBlockPoints = 128;
}  // namespace

// Columns rather than points: a point's time needs seconds and nanoseconds
// in their own columns, which pack without the padding a 44-byte record
// would get.
struct IfacePoints::Block {
  std::array<std::int64_t, kBlockPoints> unix_secs;
  std::array<std::int32_t, kBlockPoints> nanos;
  std::array<double, kBlockPoints> rx;
  std::array<double, kBlockPoints> tx;
  std::array<std::uint64_t, kBlockPoints> rx_drops;
  std::array<std::uint64_t, kBlockPoints> tx_drops;
  std::int32_t offset = 0;            // of the block's first point
  std::vector<std::int32_t> offsets;  // per point, only once two differ

  void set(std::size_t i, const IfaceHistoryPoint& p) {
    unix_secs[i] = p.at.unix();
    nanos[i] = p.at.nanosecond();
    rx[i] = p.rx_mbps;
    tx[i] = p.tx_mbps;
    rx_drops[i] = p.rx_drops;
    tx_drops[i] = p.tx_drops;
    const std::int32_t off = p.at.offsetSeconds();
    if (i == 0) {
      offset = off;
      offsets.clear();
    } else if (!offsets.empty()) {
      offsets[i] = off;
    } else if (off != offset) {
      offsets.assign(kBlockPoints, offset);
      offsets[i] = off;
    }
  }

  [[nodiscard]] IfaceHistoryPoint get(std::size_t i) const {
    const std::int32_t off = offsets.empty() ? offset : offsets[i];
    return {base::Time::fromUnix(unix_secs[i], nanos[i]).in(off), rx[i], tx[i], rx_drops[i],
            tx_drops[i]};
  }
};

IfacePoints::IfacePoints(std::initializer_list<IfaceHistoryPoint> points) {
  for (const auto& p : points) push_back(p);
}

IfacePoints::IfacePoints(const IfacePoints& other)
    : head_(other.head_), size_(other.size_), key_(other.key_) {
  blocks_.reserve(other.blocks_.size());
  for (const auto& b : other.blocks_) blocks_.push_back(std::make_unique<Block>(*b));
}

IfacePoints::IfacePoints(IfacePoints&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      head_(other.head_),
      size_(other.size_),
      key_(std::move(other.key_)) {
  other.blocks_.clear();
  other.head_ = other.size_ = 0;
  other.changed();
}

IfacePoints& IfacePoints::operator=(const IfacePoints& other) {
  if (this != &other) *this = IfacePoints(other);
  return *this;
}

IfacePoints& IfacePoints::operator=(IfacePoints&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  head_ = other.head_;
  size_ = other.size_;
  key_ = std::move(other.key_);
  other.blocks_.clear();
  other.head_ = other.size_ = 0;
  other.changed();
  return *this;
}

IfacePoints::IfacePoints() = default;
IfacePoints::~IfacePoints() = default;

void IfacePoints::push_back(const IfaceHistoryPoint& point) {
  const std::size_t at = head_ + size_;
  if (at == blocks_.size() * kBlockPoints) blocks_.push_back(std::make_unique<Block>());
  blocks_[at / kBlockPoints]->set(at % kBlockPoints, point);
  ++size_;
  changed();
}

void IfacePoints::pop_front() {
  ++head_;
  --size_;
  if (size_ == 0) {
    clear();
    return;
  }
  if (head_ == kBlockPoints) {
    blocks_.erase(blocks_.begin());
    head_ = 0;
  }
  changed();
}

void IfacePoints::clear() {
  blocks_.clear();
  head_ = size_ = 0;
  changed();
}

IfaceHistoryPoint IfacePoints::operator[](std::size_t i) const {
  const std::size_t at = head_ + i;
  return blocks_[at / kBlockPoints]->get(at % kBlockPoints);
}

bool operator==(const IfacePoints& a, const IfacePoints& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

std::shared_ptr<const void> IfacePoints::contentKey() const {
  if (!key_) key_ = std::make_shared<const char>(0);
  return key_;
}

}  // namespace tarvik::monitor
