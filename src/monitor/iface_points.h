// One interface's in-memory history points: a queue in arrival order that
// grows at the back and is trimmed at the front. The points live in blocks
// of columns, so a point costs little more than its fields: its time zone
// offset is kept once per block (a per-point column appears only in a block
// whose points differ in offset). Elements are read as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "base/time.h"

namespace tarvik::monitor {

struct IfaceHistoryPoint {
  base::Time at;
  double rx_mbps = 0;
  double tx_mbps = 0;
  std::uint64_t rx_drops = 0;  // the agent's running totals in that sample
  std::uint64_t tx_drops = 0;
  bool operator==(const IfaceHistoryPoint&) const = default;
};

// Oldest first. Not safe to use from two threads at once, not even for
// reading (contentKey creates its key on first use).
class IfacePoints {
 public:
  using value_type = IfaceHistoryPoint;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = IfaceHistoryPoint;
    using difference_type = std::ptrdiff_t;
    using reference = IfaceHistoryPoint;
    using pointer = void;

    const_iterator() = default;
    IfaceHistoryPoint operator*() const { return (*points_)[index_]; }
    IfaceHistoryPoint operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) {
      auto old = *this;
      return ++index_, old;
    }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) {
      auto old = *this;
      return --index_, old;
    }
    const_iterator& operator+=(difference_type n) {
      return index_ += static_cast<std::size_t>(n), *this;
    }
    const_iterator& operator-=(difference_type n) {
      return index_ -= static_cast<std::size_t>(n), *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class IfacePoints;
    const_iterator(const IfacePoints* points, std::size_t index) : points_(points), index_(index) {}
    const IfacePoints* points_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  IfacePoints();
  IfacePoints(std::initializer_list<IfaceHistoryPoint> points);
  IfacePoints(const IfacePoints& other);
  IfacePoints(IfacePoints&& other) noexcept;
  IfacePoints& operator=(const IfacePoints& other);
  IfacePoints& operator=(IfacePoints&& other) noexcept;
  ~IfacePoints();

  void push_back(const IfaceHistoryPoint& point);
  void pop_front();  // the queue must not be empty
  void clear();

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // i < size().
  [[nodiscard]] IfaceHistoryPoint operator[](std::size_t i) const;
  [[nodiscard]] IfaceHistoryPoint front() const { return (*this)[0]; }
  [[nodiscard]] IfaceHistoryPoint back() const { return (*this)[size_ - 1]; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size_}; }

  // Equal points in the same order (times compared as instants).
  friend bool operator==(const IfacePoints& a, const IfacePoints& b);

  // A key of the present content for caches of figures derived from it:
  // copies share it, and any change gives a new one. A cache that holds a
  // key keeps it alive, so a later key is never mistaken for it.
  [[nodiscard]] std::shared_ptr<const void> contentKey() const;

 private:
  struct Block;
  void changed() { key_.reset(); }

  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t head_ = 0;  // index of the oldest point in the first block
  std::size_t size_ = 0;
  mutable std::shared_ptr<const void> key_;
};

}  // namespace tarvik::monitor
