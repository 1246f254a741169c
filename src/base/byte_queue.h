// Bytes that arrive piece by piece and are read from the front: held in
// blocks of a fixed size, so growing never copies what is held and the
// room kept beyond the bytes is at most one block.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tarvik::base {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  void append(std::string_view bytes);
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Moves up to `n` bytes from the front into `buf` (or drops them, with
  // `buf` null); how many it moved.
  std::size_t read(char* buf, std::size_t n);
  // Drops up to `n` bytes from the back.
  void dropBack(std::size_t n);
  // The first and the last unread byte; the queue is not empty.
  [[nodiscard]] char front() const { return blocks_.front()[front_]; }
  [[nodiscard]] char back() const { return blocks_.back().back(); }
  // Calls `f` with each block's unread bytes, in order.
  template <class F>
  void forEachBlock(F&& f) const {
    std::size_t skip = front_;
    for (const std::string& block : blocks_) {
      f(std::string_view(block).substr(skip));
      skip = 0;
    }
  }
  // Everything unread as one string (the block itself when there is one);
  // the queue is empty afterwards.
  [[nodiscard]] std::string take();

 private:
  std::deque<std::string> blocks_;
  std::size_t front_ = 0;  // bytes of the first block already read
  std::size_t size_ = 0;   // unread bytes
};

}  // namespace tarvik::base
