// The memory a connection parses one request's start line and header fields
// into: carved out of blocks the connection keeps, and given back all at
// once when the request ends, so a typical request's fields cost no
// allocation of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kestrova::http {

class RequestArena {
 public:
  RequestArena() = default;
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;
  ~RequestArena() { Free(); }

  void* Allocate(std::size_t bytes, std::size_t align);
  // Every allocation is given back at once (Reset), none on its own.
  static void Deallocate(void*, std::size_t) noexcept {}

  // Gives back everything allocated; the first block is kept for the next
  // request (when it has the usual size), the ones a request with many or
  // long fields needed are freed.
  void Reset() noexcept;
  // Gives back everything and frees every block: for a connection that
  // waits long or holds a stream open, with no request being parsed.
  void Free() noexcept;

  // What the first block holds: the fields of a typical API request.
  static constexpr std::size_t kFirstBlockBytes = 1024;

 private:
  struct Block {
    Block* next;
    std::size_t size;  // usable bytes after the header
  };
  static char* dataOf(Block* block) { return reinterpret_cast<char*>(block + 1); }
  void freeAfter(Block* keep) noexcept;

  // The newest block first; the last of the list is the first block.
  Block* blocks_ = nullptr;
  std::size_t used_ = 0;  // bytes used in blocks_
};

// The allocator of the parser's fields: everything from one connection's
// arena.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  explicit ArenaAllocator(RequestArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena_) {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { RequestArena::Deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena_;
  }

 private:
  template <class U>
  friend class ArenaAllocator;
  RequestArena* arena_;
};

}  // namespace kestrova::http
