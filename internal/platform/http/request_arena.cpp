#include "internal/platform/http/request_arena.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace kestrova::http {

void* RequestArena::Allocate(std::size_t bytes, std::size_t align) {
  if (blocks_ != nullptr) {
    const auto base = reinterpret_cast<std::uintptr_t>(dataOf(blocks_));
    const std::size_t start = ((base + used_ + align - 1) & ~(align - 1)) - base;
    if (start <= blocks_->size && bytes <= blocks_->size - start) {
      used_ = start + bytes;
      return dataOf(blocks_) + start;
    }
  }
  // A new block, twice the last one or large enough for this allocation
  const std::size_t last = blocks_ != nullptr ? blocks_->size : kFirstBlockBytes / 2;
  const std::size_t size = std::max(last * 2, bytes + align);
  void* memory = ::operator new(sizeof(Block) + size);
  blocks_ = new (memory) Block{.next = blocks_, .size = size};
  used_ = 0;
  return Allocate(bytes, align);
}

void RequestArena::freeAfter(Block* keep) noexcept {
  while (blocks_ != keep) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
  used_ = 0;
}

void RequestArena::Reset() noexcept {
  Block* first = blocks_;
  while (first != nullptr && first->next != nullptr) {
    first = first->next;
  }
  // A first block made larger for one long field is not kept.
  freeAfter(first != nullptr && first->size <= kFirstBlockBytes ? first : nullptr);
}

void RequestArena::Free() noexcept {
  freeAfter(nullptr);
}

}  // namespace kestrova::http
