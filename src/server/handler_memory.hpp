#pragma once
// HandlerMemory: room for one asynchronous operation at a time, so that an
// operation started again and again (a session's next read, the pacing
// timer, the end-of-pass flush) never goes to the heap. Asio takes an
// operation's memory from the completion handler's associated allocator;
// HandlerAllocator hands out this block while it is free and falls back to
// the heap when it is taken or too small. BindMemory makes such a handler.
//
// Thread rule: not synchronised; used on the I/O thread only. The block
// must outlive every operation that uses it: the handler should hold a
// reference to the block's owner (the memory is given back while the
// operation's handler is still alive).

#include <cstddef>
#include <new>
#include <utility>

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

// A completion handler that takes its operation's memory from a HandlerMemory.
template <typename Function>
class MemoryBoundHandler {
 public:
  using allocator_type = HandlerAllocator<void>;

  MemoryBoundHandler(HandlerMemory& memory, Function function)
      : memory_(&memory), function_(std::move(function)) {}

  // Asio's hook: where the operation's memory comes from.
  allocator_type get_allocator() const noexcept { return allocator_type(*memory_); }

  template <typename... Args>
  void operator()(Args&&... args) {
    function_(std::forward<Args>(args)...);
  }

 private:
  HandlerMemory* memory_;
  Function function_;
};

// function as a completion handler whose operation uses memory.
template <typename Function>
MemoryBoundHandler<Function> BindMemory(HandlerMemory& memory, Function function) {
  return MemoryBoundHandler<Function>(memory, std::move(function));
}

}  // namespace quorvane
