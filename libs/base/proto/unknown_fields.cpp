#include "libs/base/proto/unknown_fields.h"

namespace base::proto {

const UnknownFields::Field* UnknownFields::find(uint32_t number) const {
  for (const Field& f : fields_) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

UnknownFields::Field& UnknownFields::field(uint32_t number) {
  // Peers rarely send more than a handful of unknown numbers; the last one is the usual hit.
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->number == number) return *it;
  }
  Field& added = fields_.emplace_back();
  added.number = number;
  return added;
}

bool operator==(const UnknownFields& a, const UnknownFields& b) {
  if (a.fields_.size() != b.fields_.size()) return false;
  for (const UnknownFields::Field& f : a.fields_) {
    const UnknownFields::Field* g = b.find(f.number);
    if (g == nullptr || !(f == *g)) return false;
  }
  return true;
}

}  // namespace base::proto
