#pragma once
// HandlerMemory: room for one asynchronous operation at a time, so that an
// operation started again and again (a session's next read) never goes to
// the heap. Asio takes an operation's memory from the completion handler's
// associated allocator; HandlerAllocator hands out this block while it is
// free and falls back to the heap when it is taken or too small.
//
// Thread rule: not synchronised; used on the I/O thread of the connection
// that owns it. The owner must outlive every operation that uses it.

#include <cstddef>
#include <new>

namespace quorvane {

class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  // The block when it is free and large enough, else heap memory.
  void* Allocate(std::size_t size) {
    if (!in_use_ && size <= sizeof(storage_)) {
      in_use_ = true;
      return storage_;
    }
    return ::operator new(size);
  }
  // Gives back memory from Allocate.
  void Deallocate(void* pointer) {
    if (pointer == storage_) {
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  bool in_use_ = false;
};

// A standard allocator over one HandlerMemory (for asio::bind_allocator).
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  // Room for n objects of T.
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
  // Gives it back.
  void deallocate(T* pointer, std::size_t) { memory_->Deallocate(pointer); }

  template <typename U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <typename>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

}  // namespace quorvane
