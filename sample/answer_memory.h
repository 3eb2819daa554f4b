// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <new>
#include <utility>

// Memory for the handlers that send an answer. Once a connection answers,
// its request has taken effect, and memory running out must not cut the
// answer short: a connection reserves, before the request takes effect, the
// blocks its handlers then take (asio's operations, one or two at a time),
// and they take them from this pool and give them back to it. The pool
// keeps its blocks: it grows to the most that connections have reserved at
// once, and no further. One thread uses it.
class AnswerMemory {
 public:
  static constexpr std::size_t BlockSize = 1024;
  static constexpr std::size_t BlocksPerAnswer = 2;

  // Throws std::bad_alloc when there are not blocks enough and they cannot
  // be made; nothing is reserved then.
  static void Reserve() {
    Pool& pool = Get();
    pool.reserved += BlocksPerAnswer;
    try {
      while (pool.made < pool.reserved) Give(pool, ::operator new(BlockSize));
    } catch (const std::bad_alloc&) {
      pool.reserved -= BlocksPerAnswer;
      throw;
    }
  }
  static void Release() noexcept { Get().reserved -= BlocksPerAnswer; }

  // A block when size fits in one (from the system when none is left, which
  // a connection that keeps to its reservation never meets), else memory of
  // the system's.
  static void* Allocate(std::size_t size) {
    Pool& pool = Get();
    if (size > BlockSize) return ::operator new(size);
    if (pool.free == nullptr) Give(pool, ::operator new(BlockSize));
    FreeBlock* block = pool.free;
    pool.free = block->next;
    return block;
  }
  static void Deallocate(void* pointer, std::size_t size) noexcept {
    if (size > BlockSize) return ::operator delete(pointer);
    Pool& pool = Get();
    pool.free = new (pointer) FreeBlock{pool.free};
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Pool {
    FreeBlock* free = nullptr;
    std::size_t made = 0;
    std::size_t reserved = 0;
  };

  static Pool& Get() {
    static Pool pool;
    return pool;
  }
  static void Give(Pool& pool, void* block) {
    pool.free = new (block) FreeBlock{pool.free};
    ++pool.made;
  }
};

// The allocator of a handler that takes its memory from AnswerMemory.
template <class T>
class AnswerAllocator {
 public:
  using value_type = T;
  AnswerAllocator() = default;
  template <class U>
  AnswerAllocator(const AnswerAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(AnswerMemory::Allocate(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept { AnswerMemory::Deallocate(pointer, count * sizeof(T)); }

  friend bool operator==(const AnswerAllocator& /*a*/, const AnswerAllocator& /*b*/) { return true; }
};

// handler, with asio's operations for it taking their memory from AnswerMemory.
template <class Handler>
class WithAnswerMemory {
 public:
  using allocator_type = AnswerAllocator<void>;

  explicit WithAnswerMemory(Handler handler) : handler_(std::move(handler)) {}
  allocator_type get_allocator() const noexcept { return {}; }

  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
};
