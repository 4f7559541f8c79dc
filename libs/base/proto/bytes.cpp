#include "libs/base/proto/bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace base::proto {

// The shared buffer: a holder count and what frees the storage. Inline blocks carry their bytes
// right behind the header; adopted blocks keep the vector or string they took over.
struct Bytes::Block {
  std::atomic<size_t> holders{1};
  void (*free)(Block*) = nullptr;
};

namespace {

struct InlineBlock : Bytes::Block {
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct VectorBlock : Bytes::Block {
  std::vector<uint8_t> storage;
};

struct RecycledBlock : Bytes::Block {
  std::vector<uint8_t> storage;
  Bytes::Recycler recycle = nullptr;
};

struct StringBlock : Bytes::Block {
  std::string storage;
};

void free_inline(Bytes::Block* block) {
  auto* b = static_cast<InlineBlock*>(block);
  b->~InlineBlock();
  ::operator delete(static_cast<void*>(b));
}

void free_vector(Bytes::Block* block) { delete static_cast<VectorBlock*>(block); }
void free_recycled(Bytes::Block* block) {
  auto* b = static_cast<RecycledBlock*>(block);
  std::vector<uint8_t> storage = std::move(b->storage);
  const Bytes::Recycler recycle = b->recycle;
  delete b;
  recycle(std::move(storage));
}

void free_string(Bytes::Block* block) { delete static_cast<StringBlock*>(block); }

}  // namespace

Bytes::Bytes(std::span<const uint8_t> data) {
  if (data.empty()) return;
  void* raw = ::operator new(sizeof(InlineBlock) + data.size());
  auto* block = new (raw) InlineBlock();
  block->free = free_inline;
  std::memcpy(block->bytes(), data.data(), data.size());
  block_ = block;
  data_ = block->bytes();
  size_ = data.size();
}

Bytes::Bytes(std::string_view data)
    : Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {}

Bytes Bytes::from_vector(std::vector<uint8_t>&& data) {
  if (data.empty()) return Bytes();
  auto* block = new VectorBlock();
  block->free = free_vector;
  block->storage = std::move(data);
  return Bytes(block, block->storage.data(), block->storage.size());
}

Bytes Bytes::from_vector(std::vector<uint8_t>&& data, Recycler recycle) {
  if (data.empty()) {
    recycle(std::move(data));
    return Bytes();
  }
  auto* block = new RecycledBlock();
  block->free = free_recycled;
  block->recycle = recycle;
  block->storage = std::move(data);
  return Bytes(block, block->storage.data(), block->storage.size());
}

Bytes Bytes::from_string(std::string&& data) {
  if (data.empty()) return Bytes();
  auto* block = new StringBlock();
  block->free = free_string;
  block->storage = std::move(data);
  return Bytes(block, reinterpret_cast<const uint8_t*>(block->storage.data()),
               block->storage.size());
}

Bytes Bytes::slice(size_t offset, size_t length) const {
  if (length == 0) return Bytes();
  retain();
  return Bytes(block_, data_ + offset, length);
}

Bytes Bytes::slice_ref(const uint8_t* first, size_t length) const {
  if (length == 0) return Bytes();
  retain();
  return Bytes(block_, first, length);
}

size_t Bytes::use_count() const {
  return block_ ? block_->holders.load(std::memory_order_relaxed) : 0;
}

void Bytes::retain() const noexcept {
  if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
}

void Bytes::release() noexcept {
  if (block_ && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) block_->free(block_);
  block_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace base::proto
