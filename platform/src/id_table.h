// Opaque 32-bit values for platform objects that host code holds as Integers.
//
// A value is kind (4 bits) | generation (16 bits) | slot (12 bits). The kind makes a
// channel passed where an instance is expected foreign; the generation makes a value
// kept after its object went stale. Neither is ever dereferenced.
#pragma once

#include "private.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace capvox::platform {

enum class Kind : uint32_t { Component = 1, Instance = 2, Channel = 3, Sequence = 4, Output = 5, Movie = 6, SoundDriver = 7 };

template <typename T>
class Table {
 public:
  static constexpr uint32_t kMaxSlots = 1u << 12;

  explicit Table(Kind kind) : kind_(static_cast<uint32_t>(kind)) {}

  // 0 when the table is full.
  uint32_t add(std::shared_ptr<T> obj) {
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kMaxSlots) return 0;
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back({});
    }
    slots_[slot].obj = std::move(obj);
    return encode(slot, slots_[slot].gen);
  }

  std::shared_ptr<T> get(uint32_t id) const {
    uint32_t slot;
    return find(id, &slot) ? slots_[slot].obj : nullptr;
  }

  // The object, taken out of the table; the value goes stale.
  std::shared_ptr<T> remove(uint32_t id) {
    uint32_t slot;
    if (!find(id, &slot)) return nullptr;
    auto obj = std::move(slots_[slot].obj);
    slots_[slot].obj.reset();
    slots_[slot].gen = static_cast<uint16_t>(slots_[slot].gen + 1);
    if (slots_[slot].gen == 0) slots_[slot].gen = 1;
    free_.push_back(slot);
    return obj;
  }

  // Live objects in slot order (a copy: callers may add or remove while walking).
  std::vector<std::pair<uint32_t, std::shared_ptr<T>>> items() const {
    std::vector<std::pair<uint32_t, std::shared_ptr<T>>> out;
    for (uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].obj) out.emplace_back(encode(i, slots_[i].gen), slots_[i].obj);
    return out;
  }

  static Kind kind_of(uint32_t id) { return static_cast<Kind>(id >> 28); }

 private:
  struct Slot {
    std::shared_ptr<T> obj;
    uint16_t gen = 1;
  };
  uint32_t encode(uint32_t slot, uint16_t gen) const { return (kind_ << 28) | (uint32_t(gen) << 12) | slot; }
  bool find(uint32_t id, uint32_t* slot) const {
    if ((id >> 28) != kind_) return false;
    uint32_t s = id & (kMaxSlots - 1);
    if (s >= slots_.size() || !slots_[s].obj || slots_[s].gen != ((id >> 12) & 0xFFFF)) return false;
    *slot = s;
    return true;
  }

  uint32_t kind_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

}  // namespace capvox::platform
