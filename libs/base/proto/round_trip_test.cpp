#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "libs/base/proto/message_codec.h"

namespace base::proto {
namespace {

// Fills any record through its table with generated values: every plain field, one or two list
// elements, a random oneof member, nested records down to their leaves, sometimes unknown fields.
class Filler {
 public:
  explicit Filler(uint32_t seed) : rng_(seed) {}

  void fill(const MessageTable& t, void* msg, int depth = 0) {
    for (const FieldInfo& f : t.fields) {
      if (f.label == FieldLabel::kOneofMember) continue;
      void* where = static_cast<char*>(msg) + f.offset;
      if (f.label == FieldLabel::kRepeated) {
        int n = static_cast<int>(rng_() % 3);
        for (int i = 0; i < n; ++i) append(f, where, depth);
      } else if (f.kind == FieldKind::kMessage) {
        if (rng_() % 3 == 0) continue;
        auto& slot = *static_cast<SubMessageBase*>(where);
        slot.ptr = f.message->factory.create();
        fill(*f.message, slot.ptr, depth + 1);
      } else {
        scalar(f.kind, where);
      }
    }
    if (t.oneof && rng_() % 4 != 0) {
      std::vector<const FieldInfo*> members;
      for (const FieldInfo& f : t.fields) {
        if (f.label == FieldLabel::kOneofMember) members.push_back(&f);
      }
      const FieldInfo& f = *members[rng_() % members.size()];
      void* storage = oneof_storage(msg, t);
      switch (f.kind) {
        case FieldKind::kString:
          new (storage) std::string();
          break;
        case FieldKind::kBytes:
          new (storage) Bytes();
          break;
        case FieldKind::kMessage:
          f.message->factory.construct(storage);
          break;
        default:
          break;
      }
      *reinterpret_cast<uint32_t*>(static_cast<char*>(msg) + t.oneof->case_offset) = f.number;
      if (f.kind == FieldKind::kMessage) {
        fill(*f.message, storage, depth + 1);
      } else {
        scalar(f.kind, storage);
      }
    }
    if (rng_() % 5 == 0) {
      UnknownFields& u = extras_of(msg, t).mutable_unknown_fields();
      uint32_t number = 3000 + static_cast<uint32_t>(rng_() % 100);
      u.add_varint(number, rng_());
      u.add_length_delimited(number, "x");
      u.add_fixed32(number + 1, static_cast<uint32_t>(rng_()));
    }
  }

  // One list element of field f.
  void append_one(const FieldInfo& f, void* list) { append(f, list, 0); }

 private:
  void scalar(FieldKind kind, void* where) {
    uint64_t r = rng_();
    switch (kind) {
      case FieldKind::kDouble: {
        double d = static_cast<double>(static_cast<int64_t>(r)) / 7.0;
        std::memcpy(where, &d, 8);
        break;
      }
      case FieldKind::kInt32:
      case FieldKind::kSint32:
      case FieldKind::kEnum:
      case FieldKind::kUint32: {
        uint32_t v = static_cast<uint32_t>(r >> (r % 32));
        std::memcpy(where, &v, 4);
        break;
      }
      case FieldKind::kInt64:
      case FieldKind::kUint64: {
        uint64_t v = r >> (r % 64);
        std::memcpy(where, &v, 8);
        break;
      }
      case FieldKind::kBool:
        *static_cast<bool*>(where) = r & 1;
        break;
      case FieldKind::kString:
        *static_cast<std::string*>(where) = std::string(r % 5, 'a') + "\xC3\xA4";
        break;
      case FieldKind::kBytes:
        *static_cast<Bytes*>(where) = Bytes(std::string(r % 9, '\0'));
        break;
      case FieldKind::kMessage:
        break;
    }
  }

  void append(const FieldInfo& f, void* list, int depth) {
    switch (f.kind) {
      case FieldKind::kEnum:
        f.repeated_enum->append(list, static_cast<int32_t>(rng_()));
        break;
      case FieldKind::kInt32:
      case FieldKind::kSint32:
        scalar(f.kind, &static_cast<std::vector<int32_t>*>(list)->emplace_back());
        break;
      case FieldKind::kUint32:
        scalar(f.kind, &static_cast<std::vector<uint32_t>*>(list)->emplace_back());
        break;
      case FieldKind::kInt64:
        scalar(f.kind, &static_cast<std::vector<int64_t>*>(list)->emplace_back());
        break;
      case FieldKind::kUint64:
        scalar(f.kind, &static_cast<std::vector<uint64_t>*>(list)->emplace_back());
        break;
      case FieldKind::kDouble:
        scalar(f.kind, &static_cast<std::vector<double>*>(list)->emplace_back());
        break;
      case FieldKind::kString:
        scalar(f.kind, &static_cast<std::vector<std::string>*>(list)->emplace_back());
        break;
      case FieldKind::kBytes:
        scalar(f.kind, &static_cast<std::vector<Bytes>*>(list)->emplace_back());
        break;
      case FieldKind::kMessage:
        fill(*f.message, f.message->factory.vector_append(list), depth + 1);
        break;
      case FieldKind::kBool:
        break;
    }
  }

  std::mt19937_64 rng_;
};

void round_trip_all(const FileTable& file) {
  for (const MessageTable* t : file.messages) {
    for (uint32_t seed = 0; seed < 20; ++seed) {
      Filler filler(seed * 7919 + t->size);
      std::unique_ptr<void, void (*)(void*)> msg(t->factory.create(), t->factory.destroy);
      filler.fill(*t, msg.get());
      std::vector<uint8_t> bytes = write_to_bytes(*t, msg.get());
      EXPECT_EQ(bytes.size(), extras_of(msg.get(), *t).cached_size()) << t->name;

      std::unique_ptr<void, void (*)(void*)> back(t->factory.create(), t->factory.destroy);
      WireReader reader(bytes);
      ASSERT_TRUE(merge_from(*t, back.get(), reader))
          << t->name << " seed " << seed << ": " << reader.error_value().message();
      EXPECT_TRUE(t->factory.equals(msg.get(), back.get())) << t->name << " seed " << seed;
      EXPECT_EQ(write_to_bytes(*t, back.get()), bytes) << t->name;

      // A copy equals its source and encodes alike.
      std::unique_ptr<void, void (*)(void*)> copy(t->factory.clone(msg.get()), t->factory.destroy);
      EXPECT_TRUE(t->factory.equals(copy.get(), msg.get())) << t->name;
      EXPECT_EQ(write_to_bytes(*t, copy.get()), bytes) << t->name;

      // Appended to a growing vector (no room reserved, so every write meets the end of the
      // buffer) after a prefix, the encoding is the same.
      std::vector<uint8_t> appended = {0xAA};
      {
        WireWriter w(appended);
        compute_size(*t, msg.get());
        write_to(*t, msg.get(), w);
      }
      ASSERT_EQ(appended.size(), bytes.size() + 1) << t->name;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), appended.begin() + 1)) << t->name;
    }
  }
}

TEST(RoundTrip, EveryMessageType) { round_trip_all(vqz::message_proto_file()); }

TEST(RoundTrip, EveryRendezvousType) { round_trip_all(vqz::rendezvous_proto_file()); }

TEST(RoundTrip, EveryTypeDefaultsToAnEmptyEncoding) {
  for (const FileTable* file : {&vqz::message_proto_file(), &vqz::rendezvous_proto_file()}) {
    for (const MessageTable* t : file->messages) {
      std::unique_ptr<void, void (*)(void*)> msg(t->factory.create(), t->factory.destroy);
      EXPECT_TRUE(t->factory.equals(msg.get(), t->default_instance)) << t->name;
      EXPECT_EQ(compute_size(*t, msg.get()), 0u) << t->name;
      EXPECT_EQ(compute_size(*t, t->default_instance), 0u) << t->name;
      EXPECT_EQ(extras_of(t->default_instance, *t).cached_size(), 0u) << t->name;
      EXPECT_TRUE(write_to_bytes(*t, msg.get()).empty()) << t->name;
      if (t->present != nullptr) {
        EXPECT_EQ(t->present(msg.get()), 0u) << t->name;
      }
    }
  }
}

// The writer's codes that protogen emits say what each field's FieldInfo says: where the value
// lives, its tag as the wire carries it, and the operation of its kind and label.
TEST(RoundTrip, EveryFieldCodeAgreesWithItsField) {
  for (const FileTable* file : {&vqz::message_proto_file(), &vqz::rendezvous_proto_file()}) {
    for (const MessageTable* t : file->messages) {
      ASSERT_EQ(t->codes.size(), t->fields.size()) << t->name;
      for (size_t i = 0; i < t->fields.size(); ++i) {
        const FieldInfo& f = t->fields[i];
        const FieldCode& c = t->codes[i];
        bool member = f.label == FieldLabel::kOneofMember;
        bool repeated = f.label == FieldLabel::kRepeated;
        EXPECT_EQ(c.offset, member ? t->oneof->storage_offset : f.offset)
            << t->name << "." << f.name;
        EXPECT_EQ(c.message, f.message) << t->name << "." << f.name;
        uint32_t wire_type = 0;
        if (f.kind == FieldKind::kString || f.kind == FieldKind::kBytes ||
            f.kind == FieldKind::kMessage || (repeated && f.packed)) {
          wire_type = 2;
        } else if (f.kind == FieldKind::kDouble) {
          wire_type = 1;
        }
        // The tag as the byte writer puts it, against the code's bytes.
        std::vector<uint8_t> expected;
        {
          WireWriter w(expected);
          w.tag(f.number, wire_type);
        }
        std::vector<uint8_t> coded;
        for (int b = 0; b < c.tag_size; ++b)
          coded.push_back(static_cast<uint8_t>(c.tag >> (8 * b)));
        EXPECT_EQ(coded, expected) << t->name << "." << f.name;
        EXPECT_EQ(c.tag >> (8 * c.tag_size), 0u) << t->name << "." << f.name;
        WriteOp op;
        switch (f.kind) {
          case FieldKind::kInt32:
          case FieldKind::kEnum:
            op = WriteOp::kInt32;
            break;
          case FieldKind::kInt64:
          case FieldKind::kUint64:
            op = WriteOp::kUint64;
            break;
          case FieldKind::kSint32:
            op = WriteOp::kSint32;
            break;
          case FieldKind::kUint32:
            op = WriteOp::kUint32;
            break;
          case FieldKind::kBool:
            op = WriteOp::kBool;
            break;
          case FieldKind::kDouble:
            op = WriteOp::kDouble;
            break;
          case FieldKind::kString:
            op = WriteOp::kString;
            break;
          case FieldKind::kBytes:
            op = WriteOp::kBytes;
            break;
          case FieldKind::kMessage:
            op = member ? WriteOp::kInline : WriteOp::kMessage;
            break;
        }
        if (repeated) op = WriteOp::kRepeated;
        EXPECT_EQ(c.op, op) << t->name << "." << f.name;
        // A record member whose type keeps all its fields in its oneof names that type's case.
        const MessageTable* target = c.op == WriteOp::kInline ? c.message : nullptr;
        bool envelope = target != nullptr && target->oneof != nullptr &&
                        target->plain_fields.empty() && !target->fields.empty();
        EXPECT_EQ(c.envelope_case, envelope ? target->oneof->case_offset + 1 : 0u)
            << t->name << "." << f.name;
      }
      bool envelope = t->oneof != nullptr && t->plain_fields.empty() && !t->fields.empty();
      EXPECT_EQ(t->envelope_case, envelope ? t->oneof->case_offset + 1 : 0u) << t->name;
      // An envelope's codes by number are its members' own; other numbers have no member code.
      EXPECT_EQ(t->member_codes.empty(), !envelope) << t->name;
      for (uint32_t n = 0; n < t->member_codes.size(); ++n) {
        const FieldCode& c = t->member_codes[n];
        const FieldInfo* f = n == 0 ? nullptr : t->find_field(n);
        if (f == nullptr) {
          EXPECT_NE(c.op, WriteOp::kInline) << t->name << " " << n;
          continue;
        }
        const FieldCode& own = t->codes[static_cast<size_t>(f - t->fields.data())];
        EXPECT_TRUE(c.offset == own.offset && c.tag == own.tag && c.tag_size == own.tag_size &&
                    c.op == own.op && c.message == own.message &&
                    c.envelope_case == own.envelope_case)
            << t->name << "." << f->name;
      }
      // The plain fields' codes are theirs, side by side, last first.
      if (t->present != nullptr) {
        size_t n = t->plain_fields.size();
        ASSERT_EQ(t->plain_codes.size(), n) << t->name;
        for (size_t k = 0; k < n; ++k) {
          const FieldCode& c = t->plain_codes[k];
          const FieldCode& own = t->codes[t->plain_fields[n - 1 - k]];
          EXPECT_TRUE(c.offset == own.offset && c.tag == own.tag && c.op == own.op &&
                      c.message == own.message)
              << t->name << "." << t->fields[t->plain_fields[n - 1 - k]].name;
        }
      }
    }
  }
}

// The table's present test sees each plain field alone, at its own bit, whatever byte of a number
// is not zero (runs of 4-byte numbers are tested together).
TEST(RoundTrip, EveryPlainFieldAloneIsTestedPresent) {
  Filler filler(1);
  for (const FileTable* file : {&vqz::message_proto_file(), &vqz::rendezvous_proto_file()}) {
    for (const MessageTable* t : file->messages) {
      if (t->present == nullptr) continue;
      const size_t n = t->plain_fields.size();
      for (size_t k = 0; k < n; ++k) {
        const FieldInfo& f = t->fields[t->plain_fields[k]];
        for (uint64_t value : {uint64_t{1}, uint64_t{0x100}, uint64_t{0x80000000}}) {
          std::unique_ptr<void, void (*)(void*)> msg(t->factory.create(), t->factory.destroy);
          void* where = static_cast<char*>(msg.get()) + f.offset;
          if (f.label == FieldLabel::kRepeated) {
            filler.append_one(f, where);
          } else if (f.kind == FieldKind::kMessage) {
            static_cast<SubMessageBase*>(where)->ptr = f.message->factory.create();
          } else if (f.kind == FieldKind::kString) {
            *static_cast<std::string*>(where) = "x";
          } else if (f.kind == FieldKind::kBytes) {
            *static_cast<Bytes*>(where) = Bytes(std::string("x"));
          } else if (f.kind == FieldKind::kBool) {
            *static_cast<bool*>(where) = true;
          } else if (f.kind == FieldKind::kDouble) {
            double d = static_cast<double>(value);
            std::memcpy(where, &d, 8);
          } else if (f.kind == FieldKind::kInt64 || f.kind == FieldKind::kUint64) {
            std::memcpy(where, &value, 8);
          } else {
            auto v = static_cast<uint32_t>(value);
            std::memcpy(where, &v, 4);
          }
          EXPECT_EQ(t->present(msg.get()), uint64_t{1} << (n - 1 - k))
              << t->name << "." << f.name << " = " << value;
        }
      }
    }
  }
}

}  // namespace
}  // namespace base::proto
