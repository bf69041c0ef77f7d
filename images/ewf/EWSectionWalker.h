#pragma once
// EWSectionWalker: the walk along the chain of section descriptors of one segment file, shared
// by the readers of the family (E01, S01, L01 forwards from the file header; Ex01, Lx01
// backwards from the last link record), and the handler tables that read each section.
//   const EWWalkEnd end = WalkSections(file, {.descriptor_size = 76, .first = 13, .lowest = 13},
//       on_descriptor, on_outside, on_stalled);   // no chain, however crafted, holds the walk
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds {

// What a handler makes of a descriptor, and how a walk ended.
enum class EWWalkEnd : uint8_t {
  kNext,    // go on at next (handlers only)
  kEnd,     // the chain ended as it should ("done", "next", the first section)
  kBroken,  // the chain is broken; the handler said why
};

struct EWChainRules {
  int32_t descriptor_size = 0;  // bytes read at every descriptor
  int64_t first = 0;            // file offset of the first descriptor walked
  int64_t lowest = 0;           // no descriptor lies before this offset (the file header)
  bool backwards = false;
};

// E01, S01 and L01 chains run forwards from the file header (76-byte descriptors naming the
// next one); Ex01 and Lx01 chains run backwards from the last link record (64 bytes naming
// the one before it).
//
// The walker reads each descriptor and checks that it lies wholly inside the file, hands its
// bytes to the variant's handler, which decodes it, takes the section and names the next
// descriptor, and then checks that the next one moves on: backwards it lies before this one;
// forwards it lies past the data start of the descriptor before this one (so every two steps
// advance by more than a descriptor). No chain, however crafted, holds the walk; the handler
// adds the stricter rules of its variant.
//
// Walks file's chain by rules. on_descriptor(position, bytes, next) -> EWWalkEnd takes one
// descriptor and sets next for kNext; on_outside(position, inside) -> EWWalkEnd is told of a
// descriptor that does not lie wholly inside the file (inside false) or cannot be read (inside
// true); on_stalled(position, next) of a next that does not move on (the walk then ends
// kBroken). Returns how the walk ended.
template <typename OnDescriptor, typename OnOutside, typename OnStalled>
EWWalkEnd WalkSections(TStream& file, const EWChainRules& rules, OnDescriptor on_descriptor,
                       OnOutside on_outside, OnStalled on_stalled) {
  const int64_t file_size = file.Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(rules.descriptor_size));
  int64_t position = rules.first;
  int64_t floor = 0;  // forwards: the data start of the descriptor before this one
  for (;;) {
    if (position < rules.lowest || position > file_size - rules.descriptor_size) {
      return on_outside(position, false);
    }
    if (!file.ReadExactAt(position, bytes.data(), bytes.size())) return on_outside(position, true);
    int64_t next = 0;
    const EWWalkEnd step = on_descriptor(position, std::span<const uint8_t>(bytes), next);
    if (step != EWWalkEnd::kNext) return step;
    const bool moves_on = rules.backwards ? next < position : next > floor;
    if (!moves_on) {
      on_stalled(position, next);
      return EWWalkEnd::kBroken;
    }
    floor = position + rules.descriptor_size;
    position = next;
  }
}

// A row of a variant's handler table: a section type (or tag) and the handler that reads it.
//
// Each variant reads a section through the handler its table names for the section's type
// (or tag): one row per type, FindSectionHandler to look it up.
template <typename Key, typename Handler>
struct EWSectionHandler {
  Key key;
  Handler handler;
};

// The handler table names for key; null when it names none (sections of that type are not
// read).
template <typename Key, typename Handler, size_t N, typename Wanted>
Handler FindSectionHandler(const EWSectionHandler<Key, Handler> (&table)[N], const Wanted& key) {
  for (const EWSectionHandler<Key, Handler>& row : table) {
    if (row.key == key) return row.handler;
  }
  return nullptr;
}

}  // namespace ds
