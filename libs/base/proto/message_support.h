#pragma once

// Building blocks every generated message record is made of: the optional owned sub-message, the
// extra part (unknown fields and cached size) and the storage of the shared default instances.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/proto/unknown_fields.h"

// Default instances are constant-initialised where the standard library allows a constant empty
// std::string (g++); clang with libstdc++ 12 does not, so there they are initialised before main.
#if defined(__clang__)
#define PELVANTOR_PROTO_CONSTINIT
#else
#define PELVANTOR_PROTO_CONSTINIT constinit
#endif

namespace base::proto {

// Holds a value that is never destroyed: shared default instances outlive every other static.
template <class T>
union NoDestroy {
  constexpr NoDestroy() : value() {}
  constexpr ~NoDestroy() {}
  T value;
};

// The part of every record that is not a schema field.
class Extras {
 public:
  constexpr Extras() noexcept = default;
  Extras(const Extras& other)
      : unknown_(other.unknown_ ? std::make_unique<UnknownFields>(*other.unknown_) : nullptr),
        cached_size_(other.cached_size()) {}
  Extras(Extras&& other) noexcept
      : unknown_(std::move(other.unknown_)), cached_size_(other.cached_size()) {}
  Extras& operator=(const Extras& other) {
    if (this != &other) {
      unknown_ = other.unknown_ ? std::make_unique<UnknownFields>(*other.unknown_) : nullptr;
      set_cached_size(other.cached_size());
    }
    return *this;
  }
  Extras& operator=(Extras&& other) noexcept {
    unknown_ = std::move(other.unknown_);
    set_cached_size(other.cached_size());
    return *this;
  }

  // Absent until the first unknown field arrives.
  const UnknownFields* unknown_fields() const { return unknown_.get(); }
  UnknownFields& mutable_unknown_fields() {
    if (!unknown_) unknown_ = std::make_unique<UnknownFields>();
    return *unknown_;
  }
  void clear_unknown_fields() { unknown_.reset(); }

  // Written by every size computation and encoding, also on shared default instances (always 0
  // there), so the slot is accessed atomically and relaxed.
  uint32_t cached_size() const {
    return std::atomic_ref<uint32_t>(cached_size_).load(std::memory_order_relaxed);
  }
  void set_cached_size(uint32_t size) const {
    std::atomic_ref<uint32_t>(cached_size_).store(size, std::memory_order_relaxed);
  }

  // The cached size never takes part.
  friend bool operator==(const Extras& a, const Extras& b) {
    if (!a.unknown_ || !b.unknown_) return !a.unknown_ && !b.unknown_;
    return *a.unknown_ == *b.unknown_;
  }

 private:
  std::unique_ptr<UnknownFields> unknown_;
  alignas(std::atomic_ref<uint32_t>::required_alignment) mutable uint32_t cached_size_ = 0;
};

// Type-independent storage of a singular sub-message field, so the engine can reach it through
// the tables.
struct SubMessageBase {
  void* ptr = nullptr;
};

// A singular message field: absent, or an owned, separately allocated record. Reading an absent
// field gives the type's shared default instance.
template <class T>
class SubMessage : public SubMessageBase {
 public:
  constexpr SubMessage() noexcept = default;
  SubMessage(const SubMessage& other) { ptr = other.ptr ? new T(*other.typed()) : nullptr; }
  SubMessage(SubMessage&& other) noexcept { ptr = std::exchange(other.ptr, nullptr); }
  SubMessage(const T& value) { ptr = new T(value); }  // NOLINT: a field takes a record directly
  SubMessage(T&& value) { ptr = new T(std::move(value)); }  // NOLINT
  SubMessage& operator=(const SubMessage& other) {
    if (this != &other) {
      SubMessage copy(other);
      std::swap(ptr, copy.ptr);
    }
    return *this;
  }
  SubMessage& operator=(SubMessage&& other) noexcept {
    if (this != &other) {
      reset();
      ptr = std::exchange(other.ptr, nullptr);
    }
    return *this;
  }
  SubMessage& operator=(const T& value) {
    mut() = value;
    return *this;
  }
  SubMessage& operator=(T&& value) {
    mut() = std::move(value);
    return *this;
  }
  ~SubMessage() { delete typed(); }

  bool has_value() const { return ptr != nullptr; }
  explicit operator bool() const { return ptr != nullptr; }
  const T& get() const { return ptr ? *typed() : T::default_instance(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  // Makes the field present (with a default record) when it is absent.
  T& mut() {
    if (!ptr) ptr = new T();
    return *typed();
  }
  void reset() {
    delete typed();
    ptr = nullptr;
  }

  friend bool operator==(const SubMessage& a, const SubMessage& b) {
    if (!a.ptr || !b.ptr) return !a.ptr && !b.ptr;
    return *a.typed() == *b.typed();
  }

 private:
  T* typed() const { return static_cast<T*>(ptr); }
};

}  // namespace base::proto
