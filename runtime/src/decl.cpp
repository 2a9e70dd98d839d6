// Declarations in the host language: "Name(a as integer, byref b as string) as boolean".
#include "internal.h"

#include <cctype>

namespace capvox::host::detail {

// Turns declaration text in the host language into a Decl. parse_decl walks the text once from
// left to right through a Lexer, and parse_type maps each type word to a primitive or a class
// name. Keywords, primitive types and duplicate names are compared in lower case, while stored
// names keep the spelling of the source. A failure gives nullopt and, if the caller passed a
// string for it, a message.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Characters are widened through unsigned char because the ctype functions are undefined for
// negative values.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto first = static_cast<unsigned char>(s[0]);
  if (!std::isalpha(first) && first != '_') return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && u != '_') return false;
  }
  return true;
}

std::string Type::name() const {
  switch (base) {
    case Integer: return "Integer";
    case Boolean: return "Boolean";
    case Double: return "Double";
    case String: return "String";
    case Object: return cls;
  }
  return "?";
}

// A name that is neither a primitive nor on the refused list comes back as an Object type without
// a check that such a class exists. "INTEGER" gives Integer, and "Foo" gives an Object of class
// "Foo".
std::optional<Type> parse_type(std::string_view name, std::string* error) {
  if (!is_identifier(name)) {
    if (error) *error = "malformed type name '" + std::string(name) + "'";
    return std::nullopt;
  }
  const std::string l = lower(name);
  if (l == "integer") return Type{Type::Integer, {}};
  if (l == "boolean") return Type{Type::Boolean, {}};
  if (l == "double") return Type{Type::Double, {}};
  if (l == "string") return Type{Type::String, {}};
  // Host primitives this runtime has no representation for: refusing them beats
  // passing them as object references.
  static const char* const unsupported[] = {"single", "int8",  "int16", "int32", "int64",   "uint8",
                                            "uint16", "uint32", "uint64", "color", "ptr",    "cstring",
                                            "wstring", "pstring", "variant", "currency", "text", "auto"};
  // Compared with the lower-case name, so entries in the list must be in lower case.
  for (const char* u : unsupported)
    if (l == u) {
      if (error) *error = "unsupported type '" + std::string(name) + "'";
      return std::nullopt;
    }
  return Type{Type::Object, std::string(name)};
}

namespace {

// The position `i` is the only state, so saving and restoring it is enough to backtrack. Words are
// views into `s`, whose text must outlive them.
struct Lexer {
  std::string_view s;
  size_t i = 0;

  void skip() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool at_end() {
    skip();
    return i >= s.size();
  }
  bool punct(char c) {
    skip();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Can return an empty word, or one that starts with a digit, so callers check it with
  // is_identifier or parse_type.
  std::string_view word() {
    skip();
    size_t start = i;
    while (i < s.size()) {
      auto u = static_cast<unsigned char>(s[i]);
      if (!std::isalnum(u) && u != '_') break;
      ++i;
    }
    return s.substr(start, i - start);
  }
  // Peeks a keyword without consuming anything else.
  bool keyword(std::string_view kw) {
    // Saved before the spaces are skipped, so a miss restores the exact position. Whole words are
    // compared: "asset" does not match "as". `kw` must be in lower case.
    size_t save = i;
    auto w = word();
    if (!w.empty() && lower(w) == kw) return true;
    i = save;
    return false;
  }
};

}  // namespace

std::optional<Decl> parse_decl(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Decl> {
    if (error) *error = "declaration '" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  Lexer lx{text};
  Decl d;
  auto name = lx.word();
  if (!is_identifier(name)) return fail("expected a name");
  d.name = std::string(name);
  std::string why;
  // "as T": false with `why` set when missing or not a type.
  auto parse_as_type = [&](Type& out) -> bool {
    if (!lx.keyword("as")) {
      why = "expected 'as' and a type";
      return false;
    }
    auto t = lx.word();
    if (t.empty()) {
      why = "expected a type after 'as'";
      return false;
    }
    auto parsed = parse_type(t, &why);
    if (!parsed) return false;
    out = *parsed;
    return true;
  };
  if (lx.punct('(')) {
    // "Name()" gives the same empty parameter list as "Name".
    if (!lx.punct(')')) {
      for (;;) {
        Param p;
        // "byval" is accepted and dropped, since by value is the default. Both words are taken as
        // keywords first, so neither can name a parameter.
        if (lx.keyword("byref"))
          p.byref = true;
        else
          lx.keyword("byval");
        auto pname = lx.word();
        if (!is_identifier(pname)) return fail("expected a parameter name");
        p.name = std::string(pname);
        if (!parse_as_type(p.type)) return fail("parameter '" + p.name + "': " + why);
        for (auto& other : d.params)
          if (lower(other.name) == lower(p.name)) return fail("parameter '" + p.name + "' declared twice");
        d.params.push_back(std::move(p));
        // A comma must be followed by another parameter: "F(a as integer,)" fails with "expected a
        // parameter name".
        if (lx.punct(',')) continue;
        if (lx.punct(')')) break;
        return fail("expected ',' or ')'");
      }
    }
  }
  if (!lx.at_end()) {
    Type r;
    // at_end has already skipped the spaces, so the offset points at the stray text: 4 for "Foo
    // bar".
    size_t save = lx.i;
    if (!lx.keyword("as")) return fail("unexpected text at offset " + std::to_string(save));
    // Steps back because parse_as_type consumes the "as" itself.
    lx.i = save;
    if (!parse_as_type(r)) return fail("result: " + why);
    d.result = r;
  }
  // Catches text after a complete result type: "Foo as integer x" fails at offset 15.
  if (!lx.at_end()) return fail("unexpected text at offset " + std::to_string(lx.i));
  return d;
}

}  // namespace capvox::host::detail
