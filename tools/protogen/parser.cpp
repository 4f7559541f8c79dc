// A recursive-descent reader for the proto3 subset of our schemas: syntax, package, messages with
// fields, oneofs and nested enums, top-level enums, field options jstype/packed/deprecated/
// json_name, comments. Everything else is refused with its line number.

#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

#include "tools/protogen/schema.h"

namespace protogen {
namespace {

struct Token {
  enum Kind { kIdent, kNumber, kString, kSymbol, kEnd } kind = kEnd;
  std::string text;
  int line = 0;
};

class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    while (true) {
      skip_space_and_comments();
      Token t;
      t.line = line_;
      if (pos_ >= text_.size()) {
        t.kind = Token::kEnd;
        out.push_back(t);
        return out;
      }
      char c = text_[pos_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
        // A leading dot belongs to a fully qualified type name.
        size_t start = pos_++;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                       text_[pos_] == '_' || text_[pos_] == '.')) {
          ++pos_;
        }
        t.kind = Token::kIdent;
        t.text = text_.substr(start, pos_ - start);
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
        size_t start = pos_++;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])))) {
          ++pos_;
        }
        t.kind = Token::kNumber;
        t.text = text_.substr(start, pos_ - start);
      } else if (c == '"' || c == '\'') {
        size_t start = ++pos_;
        while (pos_ < text_.size() && text_[pos_] != c) {
          if (text_[pos_] == '\\') throw std::runtime_error(where() + "escapes in strings");
          if (text_[pos_] == '\n') ++line_;
          ++pos_;
        }
        if (pos_ >= text_.size()) throw std::runtime_error(where() + "unterminated string");
        t.kind = Token::kString;
        t.text = text_.substr(start, pos_ - start);
        ++pos_;
      } else {
        t.kind = Token::kSymbol;
        t.text = std::string(1, c);
        ++pos_;
      }
      out.push_back(t);
    }
  }

 private:
  std::string where() const { return "line " + std::to_string(line_) + ": "; }

  void skip_space_and_comments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (text_.compare(pos_, 2, "//") == 0) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.compare(pos_, 2, "/*") == 0) {
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string::npos) throw std::runtime_error(where() + "unterminated comment");
        for (size_t i = pos_; i < end; ++i) {
          if (text_[i] == '\n') ++line_;
        }
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  int line_ = 1;
};

const std::map<std::string, ScalarType>& scalar_types() {
  static const std::map<std::string, ScalarType> types = {
      {"double", ScalarType::kDouble},     {"float", ScalarType::kFloat},
      {"int32", ScalarType::kInt32},       {"int64", ScalarType::kInt64},
      {"uint32", ScalarType::kUint32},     {"uint64", ScalarType::kUint64},
      {"sint32", ScalarType::kSint32},     {"sint64", ScalarType::kSint64},
      {"fixed32", ScalarType::kFixed32},   {"fixed64", ScalarType::kFixed64},
      {"sfixed32", ScalarType::kSfixed32}, {"sfixed64", ScalarType::kSfixed64},
      {"bool", ScalarType::kBool},         {"string", ScalarType::kString},
      {"bytes", ScalarType::kBytes},
  };
  return types;
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, FileDef& file) : tokens_(std::move(tokens)), file_(file) {}

  void parse_file() {
    while (peek().kind != Token::kEnd) {
      if (accept(";")) continue;
      const Token& t = next();
      if (t.text == "syntax") {
        expect("=");
        file_.syntax = expect_kind(Token::kString).text;
        expect(";");
        if (file_.syntax != "proto3") fail(t, "only proto3 is supported");
      } else if (t.text == "package") {
        file_.package = expect_kind(Token::kIdent).text;
        expect(";");
      } else if (t.text == "message") {
        parse_message();
      } else if (t.text == "enum") {
        file_.enums.push_back(parse_enum(""));
      } else {
        fail(t, "unsupported statement '" + t.text + "'");
      }
    }
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (t.kind != Token::kEnd) ++pos_;
    return t;
  }
  bool accept(const std::string& text) {
    if (peek().text == text && peek().kind != Token::kString) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[noreturn]] void fail(const Token& t, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(t.line) + ": " + what);
  }
  void expect(const std::string& text) {
    const Token& t = next();
    if (t.text != text || t.kind == Token::kString) fail(t, "expected '" + text + "'");
  }
  const Token& expect_kind(Token::Kind kind) {
    const Token& t = next();
    if (t.kind != kind) fail(t, "unexpected '" + t.text + "'");
    return t;
  }
  int64_t expect_number() {
    const Token& t = expect_kind(Token::kNumber);
    try {
      size_t used = 0;
      int64_t v = std::stoll(t.text, &used, 0);
      if (used != t.text.size()) fail(t, "bad number '" + t.text + "'");
      return v;
    } catch (const std::logic_error&) {
      fail(t, "bad number '" + t.text + "'");
    }
  }

  EnumDef parse_enum(const std::string& scope) {
    EnumDef e;
    e.scope = scope;
    e.name = expect_kind(Token::kIdent).text;
    expect("{");
    std::set<int32_t> seen;
    while (!accept("}")) {
      if (accept(";")) continue;
      const Token& t = expect_kind(Token::kIdent);
      if (t.text == "option" || t.text == "reserved") fail(t, "enum " + t.text + " unsupported");
      expect("=");
      int64_t n = expect_number();
      if (n < INT32_MIN || n > INT32_MAX) fail(t, "enum value out of range");
      if (!seen.insert(static_cast<int32_t>(n)).second) fail(t, "duplicate enum number");
      expect(";");
      e.values.push_back({t.text, static_cast<int32_t>(n)});
    }
    if (e.values.empty() || e.values.front().number != 0) {
      throw std::runtime_error("enum " + e.name + ": the first value must be 0");
    }
    return e;
  }

  void parse_message() {
    MessageDef m;
    m.name = expect_kind(Token::kIdent).text;
    expect("{");
    while (!accept("}")) {
      if (accept(";")) continue;
      const Token& t = peek();
      if (t.text == "enum") {
        next();
        m.enums.push_back(parse_enum(m.name));
      } else if (t.text == "oneof") {
        next();
        m.oneofs.push_back(expect_kind(Token::kIdent).text);
        int index = static_cast<int>(m.oneofs.size()) - 1;
        expect("{");
        while (!accept("}")) {
          if (accept(";")) continue;
          FieldDef f = parse_field(false);
          f.oneof_index = index;
          m.fields.push_back(f);
        }
      } else if (t.text == "message" || t.text == "map" || t.text == "reserved" ||
                 t.text == "option" || t.text == "extensions" || t.text == "optional" ||
                 t.text == "required") {
        fail(t, "'" + t.text + "' in a message is not supported");
      } else {
        m.fields.push_back(parse_field(true));
      }
    }
    std::set<int32_t> numbers;
    std::set<std::string> names;
    for (const FieldDef& f : m.fields) {
      if (!numbers.insert(f.number).second || !names.insert(f.name).second) {
        throw std::runtime_error("message " + m.name + ": duplicate field " + f.name);
      }
    }
    file_.messages.push_back(std::move(m));
  }

  FieldDef parse_field(bool allow_repeated) {
    FieldDef f;
    f.line = peek().line;
    if (peek().text == "repeated") {
      if (!allow_repeated) fail(peek(), "repeated field in a oneof");
      next();
      f.repeated = true;
    }
    const Token& type = expect_kind(Token::kIdent);
    auto it = scalar_types().find(type.text);
    if (it != scalar_types().end()) {
      f.scalar = it->second;
    } else {
      f.type_name = type.text;
    }
    f.name = expect_kind(Token::kIdent).text;
    expect("=");
    int64_t n = expect_number();
    if (n < 1 || n > 536870911 || (n >= 19000 && n <= 19999)) fail(type, "bad field number");
    f.number = static_cast<int32_t>(n);
    if (accept("[")) {
      do {
        const Token& opt = expect_kind(Token::kIdent);
        expect("=");
        const Token& value = next();
        if (opt.text == "jstype") {
          static const std::map<std::string, int32_t> kinds = {
              {"JS_NORMAL", 0}, {"JS_STRING", 1}, {"JS_NUMBER", 2}};
          auto k = kinds.find(value.text);
          if (k == kinds.end()) fail(value, "bad jstype");
          f.jstype = k->second;
        } else if (opt.text == "packed" || opt.text == "deprecated") {
          if (value.text != "true" && value.text != "false") fail(value, "expected true or false");
          (opt.text == "packed" ? f.packed : f.deprecated) = value.text == "true";
        } else if (opt.text == "json_name") {
          if (value.kind != Token::kString) fail(value, "json_name takes a string");
          f.json_name_option = value.text;
        } else {
          fail(opt, "unsupported field option '" + opt.text + "'");
        }
      } while (accept(","));
      expect("]");
    }
    expect(";");
    return f;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  FileDef& file_;
};

// Resolves a type name as written inside `scope` by the usual scoping rules: the innermost
// scope first, then outwards; a leading dot names the type from the package root.
void resolve(FileDef& file) {
  for (MessageDef& m : file.messages) {
    for (FieldDef& f : m.fields) {
      if (f.scalar != ScalarType::kNone) continue;
      std::string name = f.type_name;
      std::vector<std::string> candidates;
      if (name.starts_with(".")) {
        std::string prefix = "." + file.package + ".";
        if (!file.package.empty() && name.starts_with(prefix)) {
          candidates.push_back(name.substr(prefix.size()));
        } else if (file.package.empty()) {
          candidates.push_back(name.substr(1));
        }
      } else {
        candidates.push_back(m.name + "." + name);
        candidates.push_back(name);
        if (!file.package.empty() && name.starts_with(file.package + ".")) {
          candidates.push_back(name.substr(file.package.size() + 1));
        }
      }
      bool found = false;
      for (const std::string& c : candidates) {
        if (file.find_enum(c)) {
          f.is_enum = true;
          f.resolved = c;
          found = true;
          break;
        }
        if (file.find_message(c)) {
          f.is_message = true;
          f.resolved = c;
          found = true;
          break;
        }
      }
      if (!found) {
        throw std::runtime_error("line " + std::to_string(f.line) + ": unknown type " + name);
      }
    }
  }
}

}  // namespace

FileDef parse_proto(const std::string& text, const std::string& file_name) {
  FileDef file;
  file.name = file_name;
  Parser parser(Lexer(text).tokens(), file);
  parser.parse_file();
  if (file.syntax.empty()) throw std::runtime_error("missing syntax = \"proto3\"");
  resolve(file);
  return file;
}

}  // namespace protogen
