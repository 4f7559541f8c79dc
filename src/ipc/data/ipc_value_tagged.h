/*
 * Reads and writes variant-based enums as JSON in two layouts, chosen at compile time by whether
 * the enum has a kTagKey. Each layout has two decoding paths, one straight from the JsonReader and
 * one from a held Node, and both record their refusals in the same reader. The tag is first turned
 * into an index into kNames, which dispatch() then turns back into a variant alternative. Adjacent
 * tagging holds the content only when it arrives before the tag, while internal tagging holds the
 * fields until the closing bracket or brace. The functions at the end run a codec over one whole
 * value.
 */
#pragma once

// Tagged enums of the IPC values: adjacent tagging ({"t":name,"c":content} or [name, content])
// for `Data` and the enums inside it, internal tagging (the tag key among the fields) for
// commands read by the same decoders. The macros that declare an enum's variants once are in
// ipc_value_types.h; like the rest of the codec, this header is included by .cpp files only.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "src/ipc/data/ipc_value_codec.h"

namespace libquorvane::ipc {

// An enum with kTagKey satisfies IsAdjEnum as well, so the first Codec specialization below
// excludes it by its requires clause. That leaves one matching specialization for either kind of
// enum.
template <class T>
concept IsInternalEnum = IsAdjEnum<T> && requires {
  T::kTagKey;
};

// An internally tagged enum whose fields are all scalars may name the keys any of its variants
// has (E::is_field_key). The object form then holds only what can change the outcome, so the
// memory it takes does not grow with the text: keys no variant has are skipped, a key is held at
// most twice (the second time only so that a variant with that field refuses the duplicate), and
// an array or object value is held as an empty one of its kind (a scalar field refuses it by its
// kind alone).
template <class T>
concept HasFieldKeys = requires(std::string_view key) {
  { T::is_field_key(key) } -> std::same_as<bool>;
};

// ---- adjacently tagged enums ----

// The payload of a one-value variant prints through this; variants whose payload holds a secret
// declare an overload beside themselves (found by argument-dependent lookup).
template <class A>
void debug_payload(DebugOut& o, const A& a) {
  // The fallback prints the payload in full through its own codec. The call in debug() is
  // unqualified and made on a dependent type, so an overload declared beside the variant is found
  // at instantiation and wins if it is more specific than this template.
  Codec<std::decay_t<decltype(a.value)>>::debug(o, a.value);
}

template <IsAdjEnum E>
requires(!IsInternalEnum<E>) struct Codec<E> {
  using V = typename E::Variant;
  static constexpr std::size_t N = std::variant_size_v<V>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_names(std::index_sequence<I...>) {
    // The names follow the order of the alternatives, so a position in kNames is also the variant
    // index. match_name() and dispatch() depend on that correspondence.
    return {std::variant_alternative_t<I, V>::kName...};
  }
  static constexpr std::array<std::string_view, N> kNames =
      make_names(std::make_index_sequence<N>{});

  static std::string tagged() { return fmt::format("adjacently tagged enum {}", E::kEnumName); }
  template <class A>
  static std::string short_expect() {
    constexpr std::string_view kind = A::kKind == VKind::kUnit      ? "unit variant"
                                      : A::kKind == VKind::kNewtype ? "newtype variant"
                                      : A::kKind == VKind::kTuple   ? "tuple variant"
                                                                    : "struct variant";
    return fmt::format("{} {}::{}", kind, E::kEnumName, A::kName);
  }
  template <class A>
  static std::string long_expect() {
    // The count is the number of entries in A::fields(), so a tuple variant with two of them
    // yields "... with 2 elements" and one with a single entry yields "... with 1 element".
    std::size_t n = std::tuple_size_v<decltype(A::fields())>;
    return fmt::format("{} with {} element{}", short_expect<A>(), n, n == 1 ? "" : "s");
  }

  static bool match_name(JsonReader& r, std::string_view name, std::size_t& idx) {
    // The comparison is exact and case-sensitive. When no name fits, idx keeps its old value and
    // the refusal lists the names in variant order.
    for (std::size_t i = 0; i < N; ++i) {
      if (kNames[i] == name) {
        idx = i;
        return true;
      }
    }
    return r.fail(unknown_variant_text(name, kNames.data(), N));
  }

  // The value of "t": the name, or an object whose one key is the name and whose value is null.
  static bool read_tag_value(JsonReader& r, std::size_t& idx) {
    // Both {"t":"x"} and {"t":{"x":null}} select the variant x. In the object form the name is
    // matched before the colon and the value are read, so an unknown name is refused ahead of a
    // bad value.
    int c = r.peek_ws();
    std::string name;
    if (c == '"') return r.parse_string(name) && match_name(r, name, idx);
    if (c < 0) return r.fail(kEofValue);
    if (c != '{') return r.fail(kExpectedValue);
    if (!r.enter()) return false;
    r.eat();
    if (!r.read_identifier(name, "variant identifier") || !match_name(r, name, idx) || !r.colon()) {
      return false;
    }
    // read_null() consumes nothing when the value is not null, so invalid_type() still stands on
    // that value and can describe it.
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (!is_null) return r.invalid_type("unit");
    r.leave();
    // Only the closing brace may follow the null. A comma that starts a second key is refused as
    // "expected value", and the end of the text as an unfinished object.
    c = r.peek_ws();
    if (c == '}') {
      r.eat();
      return true;
    }
    return r.fail(c < 0 ? kEofObject : kExpectedValue);
  }

  // Takes the variant from the first element of a held array. Besides the name, an unsigned
  // integer is accepted as a variant index, whereas read_array() accepts only a string in that
  // place.
  static bool variant_from_node(JsonReader& r, const Node& n, std::size_t& idx) {
    if (n.kind == Node::Kind::kString) return match_name(r, n.str, idx);
    if (n.kind == Node::Kind::kU64) {
      // The bound is checked before the cast, so idx stays a valid index for dispatch(). With N =
      // 3 the integers 0 to 2 pass, and 3 is refused with the expectation "variant index 0 <= i <
      // 3".
      if (n.u >= N) {
        return r.fail(invalid_value_text(fmt::format("integer `{}`", n.u),
                                         fmt::format("variant index 0 <= i < {}", N)));
      }
      idx = static_cast<std::size_t>(n.u);
      return true;
    }
    return detail::fail_node<E>(r, n, "variant identifier");
  }

  // The held counterpart of read_tag_value(). The single key is checked first, which makes
  // items[0] valid because items runs parallel to keys. The value under that key may be null or an
  // empty map here, while the streaming path takes null only.
  static bool tag_from_node(JsonReader& r, const Node& n, std::size_t& idx) {
    if (n.kind == Node::Kind::kString) return match_name(r, n.str, idx);
    if (n.kind != Node::Kind::kMap) return detail::fail_node<E>(r, n, "string or map");
    if (n.keys.size() != 1) return r.fail(invalid_value_text("map", "map with a single key"));
    if (!match_name(r, n.keys[0], idx)) return false;
    const Node& v = n.items[0];
    if (v.kind == Node::Kind::kUnit || (v.kind == Node::Kind::kMap && v.keys.empty())) {
      return true;
    }
    return detail::fail_node<E>(r, v, "unit");
  }

  // Reads the content for a variant that is already known, with the reader in front of the value.
  // On failure `a` may be partly filled, so callers pass a temporary and move it out only on
  // success.
  template <class A>
  static bool read_alt(JsonReader& r, A& a) {
    if constexpr (A::kKind == VKind::kUnit) {
      bool is_null = false;
      if (!r.read_null(is_null)) return false;
      if (!is_null) return r.invalid_type(short_expect<A>());
      return true;
    } else if constexpr (A::kKind == VKind::kNewtype) {
      return Codec<std::decay_t<decltype(a.value)>>::read(r, a.value);
    } else if constexpr (A::kKind == VKind::kTuple) {
      // Two expectations are in play: a value that is not an array is refused against the short
      // text, while the long text with the element count is handed on for arrays.
      if (r.peek_ws() != '[') return r.invalid_type(short_expect<A>());
      return detail::read_positional_fields(r, a, A::fields(), long_expect<A>());
    } else {
      int c = r.peek_ws();
      if (c == '{') return detail::read_object_fields(r, a, A::fields());
      if (c == '[') {
        // An array is refused for a struct variant whatever it contains. enter() comes first so
        // that a spent nesting budget is reported in preference to the wrong type.
        if (!r.enter()) return false;
        return r.fail(invalid_type_text("sequence", short_expect<A>()));
      }
      return r.invalid_type(short_expect<A>());
    }
  }

  // Applies the same kind checks as read_alt() to a held tree. The reader serves to record
  // refusals; the content itself comes from `n`.
  template <class A>
  static bool node_alt(JsonReader& r, const Node& n, A& a) {
    if constexpr (A::kKind == VKind::kUnit) {
      if (n.kind == Node::Kind::kUnit) return true;
      return detail::fail_node<E>(r, n, short_expect<A>());
    } else if constexpr (A::kKind == VKind::kNewtype) {
      return Codec<std::decay_t<decltype(a.value)>>::read_node(r, n, a.value);
    } else if constexpr (A::kKind == VKind::kTuple) {
      if (n.kind != Node::Kind::kSeq) return detail::fail_node<E>(r, n, short_expect<A>());
      return detail::node_positional_fields(r, n, a, A::fields(), long_expect<A>());
    } else {
      if (n.kind != Node::Kind::kMap) return detail::fail_node<E>(r, n, short_expect<A>());
      return detail::node_object_fields(r, n, a, A::fields());
    }
  }

  // Decides whether "c" may be missing. A unit variant has nothing to carry, and a one-value
  // variant with an optional payload is then value-initialized, which leaves it empty. Tuple and
  // struct variants need "c" even if all their fields are optional.
  template <class A>
  static bool may_omit_content() {
    if constexpr (A::kKind == VKind::kUnit) {
      return true;
    } else if constexpr (A::kKind == VKind::kNewtype) {
      return detail::IsOptionalT<std::decay_t<decltype(A{}.value)>>::value;
    } else {
      return false;
    }
  }

  // Runs f.template operator()<A>() for the alternative at `idx`.
  template <class F>
  static bool dispatch(std::size_t idx, F&& f) {
    // The fold stops at the matching index because the comma expression yields true there,
    // whatever f returned; the result of f travels in ok. For idx 1 of 3, index 0 gives false,
    // index 1 calls f and index 2 is not evaluated. An idx of N or more would return false with no
    // refusal recorded, so callers pass an index that was checked before.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((I == idx ? (ok = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
      return ok;
    }
    (std::make_index_sequence<N>{});
  }

  // The alternative is decoded into a local and moved into `out` only after success, so a refused
  // content leaves the previous alternative in place.
  static bool read_content(JsonReader& r, std::size_t idx, E& out) {
    return dispatch(idx, [&](auto I) {
      std::variant_alternative_t<I(), V> a{};
      if (!read_alt(r, a)) return false;
      out.value.template emplace<I()>(std::move(a));
      return true;
    });
  }
  static bool node_content(JsonReader& r, std::size_t idx, const Node& n, E& out) {
    return dispatch(idx, [&](auto I) {
      std::variant_alternative_t<I(), V> a{};
      if (!node_alt(r, n, a)) return false;
      out.value.template emplace<I()>(std::move(a));
      return true;
    });
  }
  static bool without_content(std::size_t idx, E& out) {
    return dispatch(idx, [&](auto I) {
      using A = std::variant_alternative_t<I(), V>;
      if (!may_omit_content<A>()) return false;
      out.value.template emplace<I()>(A{});
      return true;
    });
  }

  static bool read(JsonReader& r, E& out) {
    int c = r.peek_ws();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.invalid_type(tagged());
  }

  // Keys may come in either order. For {"t":"x","c":5} the content is decoded straight from the
  // reader; for {"c":5,"t":"x"} the 5 is buffered in `held` and decoded when the tag turns up.
  static bool read_object(JsonReader& r, E& out) {
    if (!r.enter()) return false;
    r.eat();
    std::optional<std::size_t> tag;
    bool have_content = false;
    bool held_valid = false;
    Node held;
    bool ok = detail::read_members(r, [&](const std::string& key) {
      if (key == "t") {
        if (tag) return r.fail("duplicate field `t`");
        std::size_t idx = 0;
        if (!r.colon() || !read_tag_value(r, idx)) return false;
        tag = idx;
        // The content moves from waiting to decoded: held_valid is cleared and have_content set.
        // The test for a duplicate "c" looks at both flags, so it catches a repeat before and
        // after this point.
        if (held_valid) {
          if (!node_content(r, idx, held, out)) return false;
          held_valid = false;
          have_content = true;
          held = Node{};
        }
        return true;
      }
      if (key == "c") {
        if (have_content || held_valid) return r.fail("duplicate field `c`");
        if (!r.colon()) return false;
        if (tag) {
          if (!read_content(r, *tag, out)) return false;
          have_content = true;
        } else {
          if (!r.buffer_value(held)) return false;
          held_valid = true;
        }
        return true;
      }
      return r.colon() && r.skip_value();
    });
    if (!ok) return false;
    if (!tag) return r.fail("missing field `t`");
    // Reached with a known tag. A variant that may omit its content is stored in its default
    // state, and any other one is refused.
    if (!have_content && !without_content(*tag, out)) return r.fail("missing field `c`");
    r.eat();
    r.leave();
    return true;
  }

  static bool read_array(JsonReader& r, E& out) {
    if (!r.enter()) return false;
    r.eat();
    // The same flag is passed to both seq_next() calls, because the protocol has to know whether
    // the element is the first one or follows another.
    bool first = true;
    int h = r.seq_next(first);
    if (h < 0) return false;
    if (h == 0) return r.fail(invalid_length_text(0, tagged()));
    std::string name;
    std::size_t idx = 0;
    if (!r.read_identifier(name, "variant identifier") || !match_name(r, name, idx)) return false;
    h = r.seq_next(first);
    if (h < 0) return false;
    // The second element is required for unit variants too: ["x"] is refused with length 1, while
    // ["x",null] is accepted for a unit variant x.
    if (h == 0) return r.fail(invalid_length_text(1, tagged()));
    if (!read_content(r, idx, out) || !r.seq_end()) return false;
    r.leave();
    return true;
  }

  static bool read_node(JsonReader& r, const Node& n, E& out) {
    if (n.kind == Node::Kind::kSeq) {
      std::size_t idx = 0;
      if (n.items.empty()) return r.fail(invalid_length_text(0, tagged()));
      if (!variant_from_node(r, n.items[0], idx)) return false;
      if (n.items.size() == 1) return r.fail(invalid_length_text(1, tagged()));
      // The content is decoded before surplus elements are checked, so an array with both a bad
      // content and a third element reports the content. Three elements with a good content give
      // length 3 against "2 elements in sequence".
      if (!node_content(r, idx, n.items[1], out)) return false;
      if (n.items.size() > 2) {
        return r.fail(invalid_length_text(n.items.size(), elements_in_sequence(2)));
      }
      return true;
    }
    if (n.kind != Node::Kind::kMap) return detail::fail_node<E>(r, n, tagged());
    std::optional<std::size_t> tag;
    // Points into `n` instead of copying the subtree, and doubles as the mark that "c" was seen.
    // Whichever of "t" and "c" comes second triggers the decoding. A duplicate found later still
    // refuses the value, although `out` may already hold the decoded variant.
    const Node* content = nullptr;
    bool have_content = false;
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      if (n.keys[k] == "t") {
        if (tag) return r.fail("duplicate field `t`");
        std::size_t idx = 0;
        if (!tag_from_node(r, n.items[k], idx)) return false;
        tag = idx;
        if (content) {
          if (!node_content(r, idx, *content, out)) return false;
          have_content = true;
        }
      } else if (n.keys[k] == "c") {
        if (content) return r.fail("duplicate field `c`");
        content = &n.items[k];
        if (tag) {
          if (!node_content(r, *tag, *content, out)) return false;
          have_content = true;
        }
      }
    }
    if (!tag) return r.fail("missing field `t`");
    if (!have_content && !without_content(*tag, out)) return r.fail("missing field `c`");
    return true;
  }

  // The tag goes out before the content, so reading the text back takes the path that needs no
  // buffering. A unit variant has no "c" at all and ends as {"t":"x"}.
  static void write(JsonWriter& w, const E& v) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          w.raw("{\"t\":");
          w.string(A::kName);
          if constexpr (A::kKind != VKind::kUnit) {
            w.raw(",\"c\":");
            if constexpr (A::kKind == VKind::kNewtype) {
              Codec<std::decay_t<decltype(a.value)>>::write(w, a.value);
            } else if constexpr (A::kKind == VKind::kTuple) {
              detail::write_array_fields(w, a, A::fields());
            } else {
              detail::write_object_fields(w, a, A::fields());
            }
          }
          w.ch('}');
        },
        v.value);
  }

  static void debug(DebugOut& o, const E& v) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (A::kKind == VKind::kUnit) {
            o.text(A::kName);
          } else if constexpr (A::kKind == VKind::kNewtype) {
            o.text(A::kName);
            DebugOut::Composite c(o, "(", ")", false);
            // The payload goes through debug_payload() and not directly to its codec, which is
            // what lets a variant's overload replace the printed text. Tuple and struct variants
            // do not pass through it.
            c.item([&] { debug_payload(o, a); });
            c.finish("");
          } else if constexpr (A::kKind == VKind::kTuple) {
            detail::debug_tuple_fields(o, A::kName, a, A::fields());
          } else {
            detail::debug_struct_fields(o, A::kName, a, A::fields());
          }
        },
        v.value);
  }
};

// ---- internally tagged enums ----
// The tag key (E::kTagKey) stands among the fields of a struct variant: {"cmd":"get_tree",...}
// with the key anywhere, or ["get_tree", field, ...]. The fields are held until the object ends
// and then read as the variant's record. Variants carry their wire name (kName) and the name
// their refusals and text form use (kVariantName).

template <IsInternalEnum E>
struct Codec<E> {
  using V = typename E::Variant;
  static constexpr std::size_t N = std::variant_size_v<V>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_names(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, V>::kName...};
  }
  static constexpr std::array<std::string_view, N> kNames =
      make_names(std::make_index_sequence<N>{});

  static std::string tagged() { return fmt::format("internally tagged enum {}", E::kEnumName); }
  static std::string missing_tag() { return fmt::format("missing field `{}`", E::kTagKey); }
  template <class A>
  static std::string short_expect() {
    return fmt::format("struct variant {}::{}", E::kEnumName, A::kVariantName);
  }
  template <class A>
  static std::string long_expect() {
    std::size_t n = detail::count_read_fields(A::fields());
    return fmt::format("{} with {} element{}", short_expect<A>(), n, n == 1 ? "" : "s");
  }

  static bool match_name(JsonReader& r, std::string_view name, std::size_t& idx) {
    for (std::size_t i = 0; i < N; ++i) {
      if (kNames[i] == name) {
        idx = i;
        return true;
      }
    }
    return r.fail(unknown_variant_text(name, kNames.data(), N));
  }

  // Both array and object input end here once the tag has been taken out. A map is matched to the
  // fields by key and a sequence by position, so the positions count from the first element after
  // the tag.
  static bool decode_held(JsonReader& r, std::size_t idx, const Node& held, E& out) {
    return Codec<E>::dispatch(idx, [&](auto I) {
      using A = std::variant_alternative_t<I(), V>;
      A a{};
      bool ok = held.kind == Node::Kind::kMap
                    ? detail::node_object_fields(r, held, a, A::fields())
                    : detail::node_positional_fields(r, held, a, A::fields(), long_expect<A>());
      if (!ok) return false;
      out.value.template emplace<I()>(std::move(a));
      return true;
    });
  }

  template <class F>
  static bool dispatch(std::size_t idx, F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((I == idx ? (ok = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
      return ok;
    }
    (std::make_index_sequence<N>{});
  }

  // For ["x",1,2] the sequence held is [1,2]; for {"a":1,"tag":"x"}, with "tag" as the tag key,
  // the map held is {"a":1}. An empty array is refused as a missing tag and not as a wrong length.
  static bool read(JsonReader& r, E& out) {
    int c = r.peek_ws();
    if (c != '[' && c != '{') return r.invalid_type(tagged());
    if (!r.enter()) return false;
    r.eat();
    std::optional<std::size_t> tag;
    std::string name;
    Node held;
    if (c == '[') {
      held.kind = Node::Kind::kSeq;
      bool first = true;
      int h = r.seq_next(first);
      if (h < 0) return false;
      if (h == 0) return r.fail(missing_tag());
      std::size_t idx = 0;
      if (!r.read_identifier(name, "variant identifier") || !match_name(r, name, idx)) return false;
      tag = idx;
      for (;;) {
        h = r.seq_next(first);
        if (h < 0) return false;
        if (h == 0) break;
        held.items.emplace_back();
        if (!r.buffer_value(held.items.back())) return false;
      }
    } else {
      held.kind = Node::Kind::kMap;
      bool ok = detail::read_members(r, [&](const std::string& key) {
        if (key == E::kTagKey) {
          if (tag) return r.fail(fmt::format("duplicate field `{}`", E::kTagKey));
          std::size_t idx = 0;
          if (!r.colon() || !r.read_identifier(name, "variant identifier") ||
              !match_name(r, name, idx)) {
            return false;
          }
          tag = idx;
          return true;
        }
        if (!r.colon()) return false;
        if constexpr (HasFieldKeys<E>) {
          return hold_bounded(r, key, held);
        } else {
          // Key and value are appended together to keep the two vectors parallel. Repeated keys
          // are all kept, since it is the record decoder that refuses a duplicate field.
          held.keys.push_back(key);
          held.items.emplace_back();
          return r.buffer_value(held.items.back());
        }
      });
      if (!ok) return false;
      if (!tag) return r.fail(missing_tag());
    }
    // Takes the closing bracket or the closing brace, as neither branch has consumed it, and then
    // gives back the nesting level before the fields are decoded.
    r.eat();
    r.leave();
    return decode_held(r, *tag, held, out);
  }

  // The value of `key` (the reader after its colon) as HasFieldKeys describes.
  static bool hold_bounded(JsonReader& r, const std::string& key, Node& held) {
    // For a field key that occurs three times with the value 1, the first is buffered, the second
    // is held as a unit placeholder and the third is skipped. The scan over held.keys stays short
    // because each field key is stored at most twice.
    const bool field = E::is_field_key(key);
    const auto times = std::count(held.keys.begin(), held.keys.end(), key);
    if (!field || times >= 2) return r.skip_value();
    const int c = r.peek_ws();
    if (times == 1 || c == '[' || c == '{') {
      Node shell;
      // The kind is taken from the first byte before skip_value() moves past it. A repeated scalar
      // becomes a unit node, because by then only the presence of its key matters.
      shell.kind = c == '[' ? Node::Kind::kSeq : c == '{' ? Node::Kind::kMap : Node::Kind::kUnit;
      if (!r.skip_value()) return false;
      held.keys.push_back(key);
      held.items.push_back(std::move(shell));
      return true;
    }
    held.keys.push_back(key);
    held.items.emplace_back();
    return r.buffer_value(held.items.back());
  }

  // Decodes an enum that sits inside a tree already held. The tag has to be a string in both
  // forms; an integer index is not accepted here, unlike in the adjacent layout.
  static bool read_node(JsonReader& r, const Node& n, E& out) {
    if (n.kind == Node::Kind::kSeq) {
      if (n.items.empty()) return r.fail(missing_tag());
      if (n.items[0].kind != Node::Kind::kString) {
        return r.fail(invalid_type_text(describe_node(n.items[0]), "variant identifier"));
      }
      std::size_t idx = 0;
      if (!match_name(r, n.items[0].str, idx)) return false;
      // `n` is const, so the elements after the tag are copied into a new sequence that
      // decode_held() can match by position.
      Node rest;
      rest.kind = Node::Kind::kSeq;
      rest.items.assign(n.items.begin() + 1, n.items.end());
      return decode_held(r, idx, rest, out);
    }
    if (n.kind != Node::Kind::kMap) return r.fail(invalid_type_text(describe_node(n), tagged()));
    std::optional<std::size_t> tag;
    Node rest;
    rest.kind = Node::Kind::kMap;
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      if (n.keys[k] == E::kTagKey) {
        if (tag) return r.fail(fmt::format("duplicate field `{}`", E::kTagKey));
        if (n.items[k].kind != Node::Kind::kString) {
          return r.fail(invalid_type_text(describe_node(n.items[k]), "variant identifier"));
        }
        std::size_t idx = 0;
        if (!match_name(r, n.items[k].str, idx)) return false;
        tag = idx;
      } else {
        // Keys that are no field of the variant are copied as well, and repeats are kept in
        // arrival order for the record decoder to judge.
        rest.keys.push_back(n.keys[k]);
        rest.items.push_back(n.items[k]);
      }
    }
    if (!tag) return r.fail(missing_tag());
    return decode_held(r, *tag, rest, out);
  }

  static void write(JsonWriter& w, const E& v) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          // The fields are written as an object of their own and spliced in behind the tag without
          // the outer braces. {"id":1} has 8 characters, so substr(1, 6) yields "id":1. A size of
          // 2 means {}, and then no comma may follow the tag.
          JsonWriter fields;
          detail::write_object_fields(fields, a, A::fields());
          w.ch('{');
          w.string(E::kTagKey);
          w.ch(':');
          w.string(A::kName);
          const std::string& rest = fields.text();
          if (rest.size() > 2) {
            w.ch(',');
            w.raw(std::string_view(rest).substr(1, rest.size() - 2));
          }
          w.ch('}');
        },
        v.value);
  }

  static void debug(DebugOut& o, const E& v) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          detail::debug_struct_fields(o, A::kVariantName, a, A::fields());
        },
        v.value);
  }
};

// ---- entry points for one value ----

template <class T>
std::string encode_json(const T& value) {
  JsonWriter w;
  Codec<T>::write(w, value);
  return std::move(w).take();
}

// T must be default-constructible. finish() also refuses text after the value, so the whole input
// has to be one value surrounded at most by white space. A partly decoded value is dropped on
// failure.
template <class T>
std::expected<T, DecodeError> decode_json(std::string_view text) {
  JsonReader r(text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

template <class T>
std::string text_form(const T& value, bool multi_line) {
  DebugOut o(multi_line);
  Codec<T>::debug(o, value);
  return std::move(o).take();
}

}  // namespace libquorvane::ipc
