// Emits the C++ records, accessors and constant tables of one schema file. The tables feed the one
// hand-written engine in libs/base/proto; nothing here encodes or decodes by itself.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "tools/protogen/schema.h"

namespace protogen {

std::string json_name_of(const std::string& name);

namespace {

const std::set<std::string>& cpp_keywords() {
  static const std::set<std::string> words = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // Names the generated records use themselves.
      "table", "descriptor", "default_instance", "compute_size", "cached_size", "extras",
      "mutable_extras", "unknown_fields", "mutable_unknown_fields", "is_initialized", "extras_"};
  return words;
}

std::string ident(const std::string& name) {
  return cpp_keywords().count(name) ? name + "_" : name;
}

std::string camel(const std::string& name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper = false;
    }
  }
  return out;
}

std::string snake(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool up = c >= 'A' && c <= 'Z';
    if (up && i > 0) {
      char prev = name[i - 1];
      bool prev_lower = (prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9');
      bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      bool prev_upper = prev >= 'A' && prev <= 'Z';
      if (prev != '_' && (prev_lower || (prev_upper && next_lower))) out.push_back('_');
    }
    out.push_back(up ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string cpp_namespace(const std::string& package) {
  std::string out;
  for (char c : package) {
    if (c == '.') {
      out += "::";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string enum_cpp(const FileDef& file, const std::string& relative) {
  const EnumDef* e = file.find_enum(relative);
  return e->cpp_name();
}

// Qualified, so that a nested enum alias inside a record never shadows a top-level type.
std::string g_qualifier;

std::string kind_of(const FieldDef& f) {
  if (f.is_enum) return "kEnum";
  if (f.is_message) return "kMessage";
  switch (f.scalar) {
    case ScalarType::kDouble:
      return "kDouble";
    case ScalarType::kInt32:
      return "kInt32";
    case ScalarType::kInt64:
      return "kInt64";
    case ScalarType::kUint32:
      return "kUint32";
    case ScalarType::kUint64:
      return "kUint64";
    case ScalarType::kSint32:
      return "kSint32";
    case ScalarType::kBool:
      return "kBool";
    case ScalarType::kString:
      return "kString";
    case ScalarType::kBytes:
      return "kBytes";
    default:
      break;
  }
  throw std::runtime_error("field " + f.name + ": type not supported by the engine");
}

// The type a value of the field is held as (one element for lists; inline for oneof members).
std::string value_type(const FileDef& file, const FieldDef& f) {
  if (f.is_enum) return g_qualifier + enum_cpp(file, f.resolved);
  if (f.is_message) return g_qualifier + f.resolved;
  switch (f.scalar) {
    case ScalarType::kDouble:
      return "double";
    case ScalarType::kInt32:
    case ScalarType::kSint32:
      return "int32_t";
    case ScalarType::kInt64:
      return "int64_t";
    case ScalarType::kUint32:
      return "uint32_t";
    case ScalarType::kUint64:
      return "uint64_t";
    case ScalarType::kBool:
      return "bool";
    case ScalarType::kString:
      return "std::string";
    case ScalarType::kBytes:
      return "base::proto::Bytes";
    default:
      break;
  }
  throw std::runtime_error("field " + f.name + ": type not supported by the engine");
}

bool is_scalar_value(const FieldDef& f) {
  return !f.is_message && f.scalar != ScalarType::kString && f.scalar != ScalarType::kBytes;
}

std::string default_value(const FileDef& file, const FieldDef& f) {
  if (f.is_enum) return g_qualifier + enum_cpp(file, f.resolved) + "{}";
  if (f.scalar == ScalarType::kBool) return "false";
  return "0";
}

std::string member_type(const FileDef& file, const FieldDef& f) {
  std::string v = value_type(file, f);
  if (f.repeated) return "std::vector<" + v + ">";
  if (f.is_message) return "base::proto::SubMessage<" + v + ">";
  return v;
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

std::vector<const MessageDef*> dependency_order(const FileDef& file) {
  std::vector<const MessageDef*> order;
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<void(const MessageDef&)> visit = [&](const MessageDef& m) {
    int& s = state[m.name];
    if (s == 2) return;
    if (s == 1) throw std::runtime_error("message " + m.name + " is part of a type cycle");
    s = 1;
    for (const FieldDef& f : m.fields) {
      if (f.is_message) visit(*file.find_message(f.resolved));
    }
    state[m.name] = 2;
    order.push_back(&m);
  };
  for (const MessageDef& m : file.messages) visit(m);
  return order;
}

class Emitter {
 public:
  Emitter(const FileDef& file, const std::string& stem, const EmitOptions& options)
      : file_(file), stem_(stem), options_(options), ns_(cpp_namespace(file.package)) {
    file_table_ = "file_" + snake(stem) + "_proto";
    g_qualifier = "::" + ns_ + "::";
    for (const MessageDef& m : file_.messages) {
      if (m.oneofs.size() > 1) throw std::runtime_error(m.name + ": more than one oneof");
      for (const FieldDef& f : m.fields) {
        kind_of(f);
        // std::vector<bool> holds no addressable elements, which the engine's list code needs.
        if (f.repeated && !f.is_enum && !f.is_message && f.scalar == ScalarType::kBool) {
          throw std::runtime_error("field " + f.name +
                                   ": repeated bool is not supported by the engine");
        }
      }
    }
  }

  GeneratedFiles run() {
    GeneratedFiles out;
    out.header = header();
    out.source = source();
    return out;
  }

 private:
  std::vector<const EnumDef*> all_enums() const {
    std::vector<const EnumDef*> enums;
    for (const EnumDef& e : file_.enums) enums.push_back(&e);
    for (const MessageDef& m : file_.messages) {
      for (const EnumDef& e : m.enums) enums.push_back(&e);
    }
    return enums;
  }

  static std::string oneof_name(const MessageDef& m) { return m.oneofs.empty() ? "" : m.oneofs[0]; }
  // A record with a oneof and no field outside it.
  static bool is_envelope(const MessageDef& m) {
    if (m.oneofs.empty() || m.fields.empty()) return false;
    for (const FieldDef& f : m.fields) {
      if (f.oneof_index < 0) return false;
    }
    return true;
  }

  std::string header() {
    std::ostringstream h;
    h << "#pragma once\n\n// Generated by protogen from " << file_.name << ". Do not edit.\n\n"
      << "#include <cstdint>\n#include <optional>\n#include <string>\n#include <string_view>\n"
      << "#include <utility>\n#include <vector>\n\n"
      << "#include \"libs/base/proto/engine.h\"\n#include \"libs/base/proto/field_table.h\"\n\n"
      << "namespace base::proto {\nclass MessageDescriptor;\n}  // namespace base::proto\n\n"
      << "namespace " << ns_ << " {\n\n";
    for (const EnumDef* e : all_enums()) {
      std::string n = e->cpp_name();
      h << "enum class " << n << " : int32_t {\n";
      for (const EnumValueDef& v : e->values)
        h << "  " << ident(v.name) << " = " << v.number << ",\n";
      h << "};\n";
      h << "// No value when the enum declares no such number.\n";
      h << "constexpr std::optional<" << n << "> " << snake(n) << "_from_i32(int32_t number) {\n"
        << "  switch (number) {\n";
      std::set<int32_t> seen;
      for (const EnumValueDef& v : e->values) {
        if (seen.insert(v.number).second) h << "    case " << v.number << ":\n";
      }
      h << "      return static_cast<" << n
        << ">(number);\n    default:\n      return std::nullopt;\n"
        << "  }\n}\n";
      h << "// The declared name of the value; empty for an undeclared number.\n"
        << "std::string_view enum_name(" << n << " value);\n\n";
    }
    h << "namespace proto_tables {\n";
    for (const EnumDef* e : all_enums()) {
      h << "extern const base::proto::EnumTable " << e->cpp_name() << "_enum;\n";
    }
    for (const MessageDef& m : file_.messages) {
      h << "extern const base::proto::MessageTable " << m.name << ";\n";
    }
    h << "extern const base::proto::FileTable " << file_table_ << ";\n";
    h << "}  // namespace proto_tables\n\n";
    h << "// The " << file_.name << " schema: descriptor bytes, message and enum tables.\n"
      << "inline const base::proto::FileTable& " << snake(stem_) << "_proto_file() {\n"
      << "  return proto_tables::" << file_table_ << ";\n}\n\n";
    for (const MessageDef& m : file_.messages) h << "struct " << m.name << ";\n";
    h << "\n";
    for (const MessageDef* m : dependency_order(file_)) h << struct_decl(*m);
    h << "namespace proto_defaults {\n";
    for (const MessageDef& m : file_.messages) {
      h << "extern PELVANTOR_PROTO_CONSTINIT base::proto::NoDestroy<::" << ns_ << "::" << m.name
        << "> " << m.name << ";\n";
    }
    h << "}  // namespace proto_defaults\n\n";
    for (const MessageDef& m : file_.messages) h << inline_defs(m);
    h << "}  // namespace " << ns_ << "\n";
    return h.str();
  }

  std::string struct_decl(const MessageDef& m) {
    std::ostringstream s;
    std::string o = oneof_name(m);
    s << "struct " << m.name << " {\n";
    for (const EnumDef& e : m.enums) s << "  using " << e.name << " = " << e.cpp_name() << ";\n";
    for (const FieldDef& f : m.fields) {
      if (f.oneof_index >= 0) continue;
      s << "  " << member_type(file_, f) << " " << ident(f.name);
      if (!f.repeated && is_scalar_value(f)) s << " = " << default_value(file_, f);
      s << ";\n";
    }
    if (!o.empty()) {
      s << "\n  enum class " << camel(o) << "Case : uint32_t {\n    kNone = 0,\n";
      for (const FieldDef& f : m.fields) {
        if (f.oneof_index >= 0) s << "    k" << camel(f.name) << " = " << f.number << ",\n";
      }
      s << "  };\n\n";
      s << "  constexpr " << m.name << "() noexcept {}\n"
        << "  " << m.name << "(const " << m.name << "& other);\n"
        << "  " << m.name << "(" << m.name << "&& other) noexcept;\n"
        << "  " << m.name << "& operator=(const " << m.name << "& other);\n"
        << "  " << m.name << "& operator=(" << m.name << "&& other) noexcept;\n"
        << "  ~" << m.name << "();\n\n";
      s << "  " << camel(o) << "Case " << o << "_case() const { return static_cast<" << camel(o)
        << "Case>(" << o << "_case_); }\n";
      s << "  void clear_" << o << "();\n";
      for (const FieldDef& f : m.fields) {
        if (f.oneof_index < 0) continue;
        std::string t = value_type(file_, f);
        std::string n = ident(f.name);
        s << "  bool has_" << f.name << "() const { return " << o << "_case_ == " << f.number
          << "; }\n";
        if (is_scalar_value(f)) {
          s << "  " << t << " " << n << "() const;\n";
          s << "  void set_" << f.name << "(" << t << " value);\n";
        } else {
          s << "  const " << t << "& " << n << "() const;\n";
          s << "  void set_" << f.name << "(" << t << " value);\n";
          if (f.is_message) s << "  " << t << "& mut_" << f.name << "();\n";
        }
      }
      s << "\n  bool operator==(const " << m.name << "& other) const;\n";
    } else {
      s << "\n  bool operator==(const " << m.name << "& other) const = default;\n";
    }
    s << "  static const " << m.name << "& default_instance();\n"
      << "  static const base::proto::MessageTable& table() { return proto_tables::" << m.name
      << "; }\n"
      << "  // The type's descriptor in the schema registry, looked up once.\n"
      << "  static base::proto::MessageDescriptor descriptor();\n"
      << "  // Proto3 has no required fields.\n"
      << "  bool is_initialized() const { return true; }\n"
      << "  // Encoded size; also stores it, and those of every nested record, as cached sizes.\n"
      << "  uint64_t compute_size() const { return base::proto::compute_size(table(), this); }\n"
      << "  uint32_t cached_size() const { return extras_.cached_size(); }\n"
      << "  const base::proto::UnknownFields* unknown_fields() const { return "
         "extras_.unknown_fields(); }\n"
      << "  base::proto::UnknownFields& mutable_unknown_fields() { return "
         "extras_.mutable_unknown_fields(); }\n"
      << "  const base::proto::Extras& extras() const { return extras_; }\n"
      << "  base::proto::Extras& mutable_extras() { return extras_; }\n";
    if (!o.empty()) {
      s << "\n  // Storage of the oneof; reach it through the accessors above.\n"
        << "  uint32_t " << o << "_case_ = 0;\n"
        << "  union Storage {\n    constexpr Storage() : none_() {}\n    ~Storage() {}\n"
        << "    char none_;  // active while no member is set\n";
      for (const FieldDef& f : m.fields) {
        if (f.oneof_index >= 0)
          s << "    " << value_type(file_, f) << " " << ident(f.name) << ";\n";
      }
      s << "  } " << o << "_;\n\n";
      s << " private:\n"
        << "  void copy_" << o << "_from(const " << m.name << "& other);\n"
        << "  void move_" << o << "_from(" << m.name << "&& other);\n\n"
        << " public:\n";
    }
    s << "  base::proto::Extras extras_;\n";
    s << "};\n\n";
    return s.str();
  }

  std::string inline_defs(const MessageDef& m) {
    std::ostringstream s;
    std::string o = oneof_name(m);
    s << "inline const " << m.name << "& " << m.name
      << "::default_instance() {\n  return proto_defaults::" << m.name << ".value;\n}\n";
    for (const FieldDef& f : m.fields) {
      if (f.oneof_index < 0) continue;
      std::string t = value_type(file_, f);
      std::string n = ident(f.name);
      std::string is_set = o + "_case_ == " + std::to_string(f.number);
      std::string storage = o + "_." + n;
      if (is_scalar_value(f)) {
        s << "inline " << t << " " << m.name << "::" << n << "() const {\n  return " << is_set
          << " ? " << storage << " : " << default_value(file_, f) << ";\n}\n";
        s << "inline void " << m.name << "::set_" << f.name << "(" << t << " value) {\n  clear_"
          << o << "();\n  " << storage << " = value;\n  " << o << "_case_ = " << f.number
          << ";\n}\n";
      } else {
        std::string fallback = f.is_message                      ? t + "::default_instance()"
                               : f.scalar == ScalarType::kString ? "base::proto::empty_string()"
                                                                 : "base::proto::empty_bytes()";
        s << "inline const " << t << "& " << m.name << "::" << n << "() const {\n  return "
          << is_set << " ? " << storage << " : " << fallback << ";\n}\n";
        s << "inline void " << m.name << "::set_" << f.name << "(" << t << " value) {\n  clear_"
          << o << "();\n  new (&" << storage << ") " << t << "(std::move(value));\n  " << o
          << "_case_ = " << f.number << ";\n}\n";
        if (f.is_message) {
          s << "inline " << t << "& " << m.name << "::mut_" << f.name << "() {\n  if (!(" << is_set
            << ")) {\n    clear_" << o << "();\n    new (&" << storage << ") " << t << "();\n    "
            << o << "_case_ = " << f.number << ";\n  }\n  return " << storage << ";\n}\n";
        }
      }
    }
    s << "\n";
    return s.str();
  }

  // Destroys, copies or moves the set member, by kind.
  std::string member_switch(const MessageDef& m,
                            const std::function<std::string(const FieldDef&)>& body,
                            const std::string& on) {
    std::ostringstream s;
    s << "  switch (" << on << ") {\n";
    for (const FieldDef& f : m.fields) {
      if (f.oneof_index < 0) continue;
      std::string b = body(f);
      if (b.empty()) continue;
      s << "    case " << f.number << ":\n      " << b << "\n      break;\n";
    }
    s << "    default:\n      break;\n  }\n";
    return s.str();
  }

  std::string oneof_defs(const MessageDef& m) {
    std::ostringstream s;
    std::string o = oneof_name(m);
    const std::string& M = m.name;
    std::vector<const FieldDef*> plain;
    for (const FieldDef& f : m.fields) {
      if (f.oneof_index < 0) plain.push_back(&f);
    }
    auto storage = [&](const FieldDef& f) { return o + "_." + ident(f.name); };
    // copy
    s << M << "::" << M << "(const " << M << "& other)";
    std::string sep = "\n    : ";
    for (const FieldDef* f : plain) {
      s << sep << ident(f->name) << "(other." << ident(f->name) << ")";
      sep = ",\n      ";
    }
    s << sep << "extras_(other.extras_) {\n  copy_" << o << "_from(other);\n}\n\n";
    s << M << "::" << M << "(" << M << "&& other) noexcept";
    sep = "\n    : ";
    for (const FieldDef* f : plain) {
      s << sep << ident(f->name) << "(std::move(other." << ident(f->name) << "))";
      sep = ",\n      ";
    }
    s << sep << "extras_(std::move(other.extras_)) {\n  move_" << o
      << "_from(std::move(other));\n}\n\n";
    s << M << "& " << M << "::operator=(const " << M << "& other) {\n  if (this != &other) {\n    "
      << M << " copy(other);\n    *this = std::move(copy);\n  }\n  return *this;\n}\n\n";
    s << M << "& " << M << "::operator=(" << M
      << "&& other) noexcept {\n  if (this == &other) return *this;\n";
    for (const FieldDef* f : plain) {
      s << "  " << ident(f->name) << " = std::move(other." << ident(f->name) << ");\n";
    }
    s << "  clear_" << o << "();\n  move_" << o << "_from(std::move(other));\n"
      << "  extras_ = std::move(other.extras_);\n  return *this;\n}\n\n";
    s << M << "::~" << M << "() { clear_" << o << "(); }\n\n";
    s << "void " << M << "::clear_" << o << "() {\n"
      << member_switch(
             m,
             [&](const FieldDef& f) -> std::string {
               if (is_scalar_value(f)) return "";
               return "std::destroy_at(&" + storage(f) + ");";
             },
             o + "_case_")
      << "  " << o << "_case_ = 0;\n}\n\n";
    s << "void " << M << "::copy_" << o << "_from(const " << M << "& other) {\n"
      << member_switch(
             m,
             [&](const FieldDef& f) -> std::string {
               if (is_scalar_value(f)) return storage(f) + " = other." + storage(f) + ";";
               return "new (&" + storage(f) + ") " + value_type(file_, f) + "(other." + storage(f) +
                      ");";
             },
             "other." + o + "_case_")
      << "  " << o << "_case_ = other." << o << "_case_;\n}\n\n";
    s << "void " << M << "::move_" << o << "_from(" << M << "&& other) {\n"
      << member_switch(
             m,
             [&](const FieldDef& f) -> std::string {
               if (is_scalar_value(f)) return storage(f) + " = other." + storage(f) + ";";
               return "new (&" + storage(f) + ") " + value_type(file_, f) + "(std::move(other." +
                      storage(f) + "));";
             },
             "other." + o + "_case_")
      << "  " << o << "_case_ = other." << o << "_case_;\n}\n\n";
    s << "bool " << M << "::operator==(const " << M << "& other) const {\n";
    for (const FieldDef* f : plain) {
      s << "  if (!(" << ident(f->name) << " == other." << ident(f->name) << ")) return false;\n";
    }
    s << "  if (" << o << "_case_ != other." << o << "_case_) return false;\n"
      << member_switch(
             m,
             [&](const FieldDef& f) -> std::string {
               return "if (!(" + storage(f) + " == other." + storage(f) + ")) return false;";
             },
             o + "_case_")
      << "  return extras_ == other.extras_;\n}\n\n";
    return s.str();
  }

  std::string source() {
    std::ostringstream c;
    std::vector<uint8_t> descriptor = encode_descriptor(file_);
    c << "// Generated by protogen from " << file_.name << ". Do not edit.\n\n"
      << "#include \"" << options_.include_prefix << stem_ << ".pb.h\"\n\n"
      << "#include <cstddef>\n#include <memory>\n#include <new>\n\n"
      << "#include \"libs/base/proto/registry.h\"\n\n"
      << "// Tables locate fields by offset; records are not standard-layout only because of the\n"
      << "// library types they hold, which the compilers lay out predictably.\n"
      << "#pragma GCC diagnostic ignored \"-Winvalid-offsetof\"\n\n"
      << "namespace " << ns_ << " {\nnamespace {\n\n";
    c << "// The serialized FileDescriptorProto of " << file_.name << ".\n"
      << "constexpr uint8_t kDescriptor[] = {";
    for (size_t i = 0; i < descriptor.size(); ++i) {
      if (i % 16 == 0) c << "\n   ";
      c << " " << static_cast<int>(descriptor[i]) << ",";
    }
    c << "\n};\n";
    if (options_.descriptor_size) {
      c << "static_assert(sizeof(kDescriptor) == " << *options_.descriptor_size
        << ", \"the schema no longer matches its published descriptor\");\n";
    }
    c << "\n";
    for (const EnumDef* e : all_enums()) {
      c << "constexpr base::proto::EnumValueInfo k" << e->cpp_name() << "Values[] = {\n";
      for (const EnumValueDef& v : e->values)
        c << "    {" << quote(v.name) << ", " << v.number << "},\n";
      c << "};\n";
    }
    std::string q = "::" + ns_ + "::";
    for (const MessageDef& m : file_.messages) {
      std::string o = oneof_name(m);
      if (m.fields.empty()) {
        c << "constexpr std::span<const base::proto::FieldInfo> k" << m.name << "Fields;\n";
      } else {
        c << "constexpr base::proto::FieldInfo k" << m.name << "Fields[] = {\n";
        for (const FieldDef& f : m.fields) {
          std::string label = f.oneof_index >= 0 ? "kOneofMember"
                              : f.repeated       ? "kRepeated"
                                                 : "kSingular";
          bool packable = f.repeated && is_scalar_value(f);
          bool packed = packable && f.packed.value_or(true);
          std::string where = f.oneof_index >= 0 ? o + "_" : ident(f.name);
          c << "    {" << quote(f.name) << ", "
            << quote(f.json_name_option.value_or(json_name_of(f.name))) << ", " << f.number
            << ", base::proto::FieldKind::" << kind_of(f) << ", base::proto::FieldLabel::" << label
            << ", " << (packed ? "true" : "false") << ", " << f.jstype.value_or(0) << ", offsetof("
            << q << m.name << ", " << where << "), ";
          c << (f.is_message ? "&proto_tables::" + f.resolved : std::string("nullptr")) << ", ";
          c << (f.is_enum ? "&proto_tables::" + enum_cpp(file_, f.resolved) + "_enum"
                          : std::string("nullptr"))
            << ", ";
          c << (f.is_enum && f.repeated ? "&base::proto::RepeatedEnumOf<" + q +
                                              enum_cpp(file_, f.resolved) + ">::kAccess"
                                        : std::string("nullptr"))
            << "},\n";
        }
        c << "};\n";
      }
      // The writer's operation, tag bytes and value address of each field.
      std::vector<std::string> code_lines;
      {
        for (const FieldDef& f : m.fields) {
          std::string k = kind_of(f);
          std::string op = f.repeated                              ? "kRepeated"
                           : k == "kEnum" || k == "kInt32"         ? "kInt32"
                           : k == "kInt64" || k == "kUint64"       ? "kUint64"
                           : k == "kMessage" && f.oneof_index >= 0 ? "kInline"
                                                                   : k;
          bool packed = f.repeated && is_scalar_value(f) && f.packed.value_or(true);
          uint32_t wire_type =
              f.repeated && !packed && is_scalar_value(f) ? (k == "kDouble" ? 1 : 0)
              : f.repeated || k == "kString" || k == "kBytes" || k == "kMessage" ? 2
              : k == "kDouble"                                                   ? 1
                                                                                 : 0;
          uint64_t tag = (static_cast<uint64_t>(f.number) << 3) | wire_type;
          uint32_t bytes = 0;
          int size = 0;
          for (; tag >= 0x80; tag >>= 7) {
            bytes |= static_cast<uint32_t>((tag & 0x7F) | 0x80) << (8 * size++);
          }
          bytes |= static_cast<uint32_t>(tag) << (8 * size++);
          std::string where = f.oneof_index >= 0 ? o + "_" : ident(f.name);
          // An envelope member: its type's oneof case, for the writer's walk down envelopes.
          std::string envelope = "0";
          if (op == "kInline") {
            const MessageDef* target = file_.find_message(f.resolved);
            if (target != nullptr && is_envelope(*target)) {
              envelope =
                  "offsetof(" + q + target->name + ", " + oneof_name(*target) + "_case_) + 1";
            }
          }
          std::ostringstream line;
          line << "    {"
               << (f.is_message ? "&proto_tables::" + f.resolved : std::string("nullptr"))
               << ", offsetof(" << q << m.name << ", " << where << "), " << bytes << "u, " << size
               << ", base::proto::WriteOp::" << op << ", " << envelope << "},\n";
          code_lines.push_back(line.str());
        }
      }
      if (m.fields.empty()) {
        c << "constexpr std::span<const base::proto::FieldCode> k" << m.name << "Codes;\n";
      } else {
        c << "constexpr base::proto::FieldCode k" << m.name << "Codes[] = {\n";
        for (const std::string& line : code_lines) c << line;
        c << "};\n";
      }
      int32_t max_number = 0;
      for (const FieldDef& f : m.fields) max_number = std::max(max_number, f.number);
      if (max_number > 4096) throw std::runtime_error(m.name + ": field numbers above 4096");
      std::vector<int> index(max_number + 1, 0);
      for (size_t i = 0; i < m.fields.size(); ++i)
        index[m.fields[i].number] = static_cast<int>(i) + 1;
      if (m.fields.size() > 254) throw std::runtime_error(m.name + ": too many fields");
      c << "constexpr uint8_t k" << m.name << "Index[] = {";
      for (size_t i = 0; i < index.size(); ++i) {
        if (i % 32 == 0) c << "\n   ";
        c << " " << index[i] << ",";
      }
      c << "\n};\n";
      // An envelope's member codes by number, for the numbers below kDenseMembers: the writer's
      // walk down envelopes finds a member in one step. A number without a member has a code
      // that is no record member's.
      constexpr int32_t kDenseMembers = 64;
      if (is_envelope(m)) {
        c << "constexpr base::proto::FieldCode k" << m.name << "MemberCodes[] = {\n";
        for (int32_t n = 0; n <= std::min(max_number, kDenseMembers - 1); ++n) {
          if (index[n] != 0) {
            c << code_lines[index[n] - 1];
          } else {
            c << "    {nullptr, 0, 0u, 0, base::proto::WriteOp::kInt32, 0},\n";
          }
        }
        c << "};\n";
      } else {
        c << "constexpr std::span<const base::proto::FieldCode> k" << m.name << "MemberCodes;\n";
      }
      std::vector<size_t> plain;
      for (size_t i = 0; i < m.fields.size(); ++i) {
        if (m.fields[i].oneof_index < 0) plain.push_back(i);
      }
      if (plain.empty() || plain.size() > 64) {
        c << "constexpr std::span<const base::proto::FieldCode> k" << m.name << "PlainCodes;\n";
        c << "constexpr uint64_t (*k" << m.name << "Present)(const void*) = nullptr;\n";
      } else {
        // The plain fields' codes side by side, last first (the writer's order), and the test of
        // which of them are written: bit k for the k-th of those codes.
        c << "constexpr base::proto::FieldCode k" << m.name << "PlainCodes[] = {\n";
        for (size_t k = plain.size(); k-- > 0;) c << code_lines[plain[k]];
        c << "};\n";
        c << "uint64_t present_bits_" << m.name << "(const void* msg) {\n"
          << "  const auto& m = *static_cast<const " << q << m.name << "*>(msg);\n"
          << "  uint64_t bits = 0;\n";
        // A run of four or more 4-byte numbers declared side by side is tested at once; the
        // record holds them side by side (checked where the run is tested).
        auto word = [&](size_t k) {
          const FieldDef& f = m.fields[plain[k]];
          std::string kind = kind_of(f);
          return !f.repeated &&
                 (kind == "kInt32" || kind == "kEnum" || kind == "kUint32" || kind == "kSint32");
        };
        for (size_t k = 0; k < plain.size(); ++k) {
          size_t run = 0;
          while (k + run < plain.size() && word(k + run) && run < 64) ++run;
          if (run >= 4) {
            std::string first = "m." + ident(m.fields[plain[k]].name);
            for (size_t j = 1; j < run; ++j) {
              c << "  static_assert(offsetof(" << q << m.name << ", "
                << ident(m.fields[plain[k + j]].name) << ") == offsetof(" << q << m.name << ", "
                << ident(m.fields[plain[k]].name) << ") + " << 4 * j << ");\n";
            }
            c << "  bits |= base::proto::nonzero_words_last_first<" << run << ">(&" << first
              << ") << " << plain.size() - (k + run) << ";\n";
            k += run - 1;
            continue;
          }
          const FieldDef& f = m.fields[plain[k]];
          std::string v = "m." + ident(f.name);
          std::string kind = kind_of(f);
          std::string test = f.repeated                              ? "!" + v + ".empty()"
                             : kind == "kMessage"                    ? v + ".has_value()"
                             : kind == "kString" || kind == "kBytes" ? "!" + v + ".empty()"
                             : kind == "kBool"                       ? v
                             : kind == "kEnum"   ? "static_cast<int32_t>(" + v + ") != 0"
                             : kind == "kDouble" ? v + " != 0.0"
                                                 : v + " != 0";
          c << "  bits |= uint64_t{" << test << "} << " << plain.size() - 1 - k << ";\n";
        }
        c << "  return bits;\n}\n";
        c << "constexpr uint64_t (*k" << m.name << "Present)(const void*) = &present_bits_"
          << m.name << ";\n";
      }
      if (plain.empty()) {
        c << "constexpr std::span<const uint8_t> k" << m.name << "Plain;\n";
        c << "constexpr std::span<const uint8_t> k" << m.name << "PlainByKind;\n";
        c << "constexpr std::span<const base::proto::KindRun> k" << m.name << "Runs;\n";
        c << "constexpr std::span<const uint32_t> k" << m.name << "ByKindOffsets;\n";
        c << "constexpr std::span<const uint8_t> k" << m.name << "ByKindTagSizes;\n";
      } else {
        c << "constexpr uint8_t k" << m.name << "Plain[] = {";
        for (size_t i : plain) c << i << ", ";
        c << "};\n";
        std::vector<size_t> by_kind = plain;
        // int32 and enum values are sized alike (sign-extended to 64 bits), so the size pass walks
        // them as one run, in declaration order, which is also their order in the record.
        auto run_kind = [&](size_t i) {
          std::string k = kind_of(m.fields[i]);
          return !m.fields[i].repeated && k == "kEnum" ? std::string("kInt32") : k;
        };
        std::sort(by_kind.begin(), by_kind.end(), [&](size_t a, size_t b) {
          auto key = [&](size_t i) {
            return std::make_tuple(m.fields[i].repeated, run_kind(i), i);
          };
          return key(a) < key(b);
        });
        c << "constexpr uint8_t k" << m.name << "PlainByKind[] = {";
        for (size_t i : by_kind) c << i << ", ";
        c << "};\n";
        c << "constexpr uint8_t k" << m.name << "ByKindTagSizes[] = {";
        for (size_t i : by_kind) {
          uint64_t tag = static_cast<uint64_t>(m.fields[i].number) << 3;
          int size = 1;
          while (tag >= 0x80) {
            tag >>= 7;
            ++size;
          }
          c << size << ", ";
        }
        c << "};\n";
        c << "constexpr uint32_t k" << m.name << "ByKindOffsets[] = {\n";
        for (size_t i : by_kind) {
          c << "    offsetof(" << q << m.name << ", " << ident(m.fields[i].name) << "),\n";
        }
        c << "};\n";
        c << "constexpr base::proto::KindRun k" << m.name << "Runs[] = {\n";
        for (size_t b = 0; b < by_kind.size();) {
          size_t e = b;
          const FieldDef& first = m.fields[by_kind[b]];
          while (e < by_kind.size() && m.fields[by_kind[e]].repeated == first.repeated &&
                 run_kind(by_kind[e]) == run_kind(by_kind[b])) {
            ++e;
          }
          c << "    {base::proto::FieldKind::" << run_kind(by_kind[b]) << ", "
            << (first.repeated ? "true" : "false") << ", " << b << ", " << e << "},\n";
          b = e;
        }
        c << "};\n";
      }
      if (!o.empty()) {
        c << "constexpr base::proto::OneofInfo k" << m.name << "Oneof = {" << quote(o)
          << ", offsetof(" << q << m.name << ", " << o << "_case_), offsetof(" << q << m.name
          << ", " << o << "_)};\n";
      }
      c << "\n";
    }
    c << "constexpr const base::proto::MessageTable* kMessages[] = {\n";
    for (const MessageDef& m : file_.messages) c << "    &proto_tables::" << m.name << ",\n";
    c << "};\n";
    if (all_enums().empty()) {
      c << "constexpr std::span<const base::proto::EnumTable* const> kEnums;\n";
    } else {
      c << "constexpr const base::proto::EnumTable* kEnums[] = {\n";
      for (const EnumDef* e : all_enums())
        c << "    &proto_tables::" << e->cpp_name() << "_enum,\n";
      c << "};\n";
    }
    c << "\n}  // namespace\n\n";
    c << "namespace proto_defaults {\n";
    for (const MessageDef& m : file_.messages) {
      c << "PELVANTOR_PROTO_CONSTINIT base::proto::NoDestroy<" << q << m.name << "> " << m.name
        << ";\n";
    }
    c << "}  // namespace proto_defaults\n\n";
    for (const EnumDef* e : all_enums()) {
      std::string p = file_.package.empty() ? "" : file_.package + ".";
      c << "constexpr base::proto::EnumTable proto_tables::" << e->cpp_name() << "_enum = {"
        << quote(e->relative_name()) << ", " << quote(p + e->relative_name()) << ", k"
        << e->cpp_name() << "Values, &proto_tables::" << file_table_ << "};\n";
      c << "std::string_view enum_name(" << e->cpp_name()
        << " value) {\n  return proto_tables::" << e->cpp_name()
        << "_enum.value_name(static_cast<int32_t>(value));\n}\n";
    }
    c << "\n";
    for (const MessageDef& m : file_.messages) {
      std::string p = file_.package.empty() ? "" : file_.package + ".";
      c << "constexpr base::proto::MessageTable proto_tables::" << m.name << " = {\n"
        << "    " << quote(m.name) << ",\n    " << quote(p + m.name) << ",\n"
        << "    k" << m.name << "Fields,\n"
        << "    " << (oneof_name(m).empty() ? "nullptr" : "&k" + m.name + "Oneof") << ",\n"
        << "    k" << m.name << "Index,\n"
        << "    offsetof(" << q << m.name << ", extras_),\n"
        << "    sizeof(" << q << m.name << "),\n"
        << "    base::proto::MessageOpsOf<" << q << m.name << ">::factory(),\n"
        << "    &proto_defaults::" << m.name << ".value,\n"
        << "    &proto_tables::" << file_table_ << ",\n"
        << "    k" << m.name << "Plain,\n"
        << "    k" << m.name << "PlainByKind,\n"
        << "    k" << m.name << "Runs,\n"
        << "    k" << m.name << "ByKindOffsets,\n"
        << "    k" << m.name << "ByKindTagSizes,\n"
        << "    k" << m.name << "Codes,\n"
        << "    k" << m.name << "PlainCodes,\n"
        << "    k" << m.name << "Present,\n"
        << "    "
        << (is_envelope(m) ? "offsetof(" + q + m.name + ", " + oneof_name(m) + "_case_) + 1"
                           : std::string("0"))
        << ",\n"
        << "    k" << m.name << "MemberCodes,\n};\n";
    }
    c << "\nconstexpr base::proto::FileTable proto_tables::" << file_table_ << " = {"
      << quote(file_.name) << ", " << quote(file_.package)
      << ", kDescriptor, kMessages, kEnums};\n\n";
    for (const MessageDef& m : file_.messages) {
      if (!oneof_name(m).empty()) c << oneof_defs(m);
      c << "base::proto::MessageDescriptor " << m.name << "::descriptor() {\n"
        << "  static const base::proto::MessageDescriptor cell = "
           "base::proto::descriptor_of(proto_tables::"
        << m.name << ");\n  return cell;\n}\n\n";
    }
    c << "}  // namespace " << ns_ << "\n";
    return c.str();
  }

  const FileDef& file_;
  std::string stem_;
  EmitOptions options_;
  std::string ns_;
  std::string file_table_;
};

}  // namespace

GeneratedFiles emit_cpp(const FileDef& file, const std::string& stem, const EmitOptions& options) {
  return Emitter(file, stem, options).run();
}

}  // namespace protogen
