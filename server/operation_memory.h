#pragma once

#include <cstddef>
#include <new>

// Room for the asynchronous operation a connection has outstanding, so that
// waiting for a client costs no allocation. A second one at the same time,
// or a larger one (both only while the connection lingers at its end), takes
// the heap.
class OperationMemory {
 public:
  void* allocate(std::size_t size) {
    if (in_use_ || size > sizeof storage_) return ::operator new(size);
    in_use_ = true;
    return storage_;
  }
  void deallocate(void* pointer) {
    if (pointer == storage_)
      in_use_ = false;
    else
      ::operator delete(pointer);
  }

 private:
  // The wait for a client's bytes takes 104 bytes with Boost 1.81 on x86-64;
  // every idle connection holds this room.
  alignas(std::max_align_t) unsigned char storage_[104];
  bool in_use_ = false;
};

template <typename T>
class OperationAllocator {
 public:
  using value_type = T;
  explicit OperationAllocator(OperationMemory& memory) : memory_(&memory) {}
  template <typename U>
  OperationAllocator(const OperationAllocator<U>& other) : memory_(other.memory_) {}
  T* allocate(std::size_t count) { return static_cast<T*>(memory_->allocate(sizeof(T) * count)); }
  void deallocate(T* pointer, std::size_t) { memory_->deallocate(pointer); }
  bool operator==(const OperationAllocator& other) const { return memory_ == other.memory_; }

 private:
  template <typename>
  friend class OperationAllocator;
  OperationMemory* memory_;
};
