#include "options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace capture_options {
namespace {

const Option* ByName(const std::vector<Option>& table, const std::string& name) {
  for (const Option& o : table)
    if (name == o.name) return &o;
  return nullptr;
}

// An entry without a short form holds 0 as its letter and is skipped, so it can't match.
const Option* ByLetter(const std::vector<Option>& table, char c) {
  for (const Option& o : table)
    if (o.letter && o.letter == c) return &o;
  return nullptr;
}

bool IsFile(Takes t) { return t == Takes::File || t == Takes::FileOrDash; }

// A file value that starts with '-' is far more often an option typed where the file
// belongs (--record --sound) than a file so named; ./-name still reaches such a file.
bool ValueAllowed(const Option& o, const std::string& value, std::string* error) {
  if (!IsFile(o.takes) || value.empty() || value[0] != '-') return true;
  if (o.takes == Takes::FileOrDash && value == "-") return true;
  *error = std::string(o.name) + " needs a file name, not '" + value + "' (write ./" + value +
           " for a file of that name)";
  return false;
}

}  // namespace

bool Split(int argc, char** argv, const std::vector<Option>& table, Command* out, std::string* error) {
  // Takes the value of `o` from the rest of the word, or from the next word.
  auto take = [&](const Option& o, const char* attached, int* i) {
    // has_value follows the table, not the text: --name= for an option that takes a value gives
    // true with an empty value.
    Given g{o.name, "", o.takes != Takes::Nothing};
    if (o.takes == Takes::Nothing) {
      out->options.push_back(g);
      return true;
    }
    if (attached) {
      g.value = attached;
    } else if (*i + 1 < argc) {
      // Moving the caller's index consumes the next word, so the main loop doesn't read it again
      // as an option or operand.
      g.value = argv[++*i];
    } else {
      *error = std::string(o.name) + " needs a value";
      return false;
    }
    if (!ValueAllowed(o, g.value, error)) return false;
    out->options.push_back(g);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      for (++i; i < argc; ++i) out->operands.push_back(argv[i]);
      break;
    }
    if (word.rfind("--", 0) == 0) {
      const size_t eq = word.find('=');
      // Without '=', eq is npos and substr keeps the whole word; --size=640x480 gives the name
      // --size.
      const std::string name = word.substr(0, eq);
      const Option* o = ByName(table, name);
      if (!o) {
        *error = "unknown option '" + name + "'";
        return false;
      }
      if (eq != std::string::npos && o->takes == Takes::Nothing) {
        *error = name + " takes no value";
        return false;
      }
      if (!take(*o, eq == std::string::npos ? nullptr : argv[i] + eq + 1, &i)) return false;
      continue;
    }
    // A lone "-" is an operand, and so is an empty word.
    if (word.size() < 2 || word[0] != '-') {
      out->operands.push_back(word);
      continue;
    }
    // -x, -xVALUE, or flags run together: -yl.
    for (size_t k = 1; k < word.size(); ++k) {
      const Option* o = ByLetter(table, word[k]);
      if (!o) {
        *error = "unknown option '-" + std::string(1, word[k]) + "'";
        return false;
      }
      if (o->takes == Takes::Nothing) {
        if (!take(*o, nullptr, &i)) return false;
        continue;
      }
      // A letter that takes a value ends the run: if y is a flag and o takes a value, -yofile
      // gives y, then o with "file".
      if (!take(*o, k + 1 < word.size() ? argv[i] + k + 1 : nullptr, &i)) return false;
      break;
    }
  }
  return true;
}

std::vector<Option> Table(std::vector<Option> own, std::initializer_list<const std::vector<Option>*> parts) {
  // The program's own options stay in front, so if a name occurs twice the lookups find the
  // program's entry first.
  for (const std::vector<Option>* part : parts) own.insert(own.end(), part->begin(), part->end());
  own.push_back({"--help", 'h', Takes::Nothing});
  own.push_back({"--version", 'V', Takes::Nothing});
  return own;
}

int UsageError(const Program& program, const std::string& why) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program.name, why.c_str(), program.name);
  return 2;
}

int Begin(int argc, char** argv, const std::vector<Option>& table, const Program& program, Command* out) {
  std::string why;
  return Split(argc, argv, table, out, &why) ? 0 : UsageError(program, why);
}

bool Answers(const std::string& name, const Program& program) {
  if (name == "--help") {
    program.print_usage(stdout);
    return true;
  }
  if (name == "--version") {
    std::printf("%s %s\n", program.name, program.version);
    return true;
  }
  return false;
}

bool ParseSize(const char* s, int* width, int* height) {
  char* end = nullptr;
  const long a = std::strtol(s, &end, 10);
  if (end == s || (*end != 'x' && *end != 'X')) return false;
  const char* second = end + 1;
  const long b = std::strtol(second, &end, 10);
  // The second number must end the string. A number too big for long comes back from strtol as its
  // limit and fails the range test, and the outputs are written only after both sides pass.
  if (end == second || *end || a < 1 || b < 1 || a > 32767 || b > 32767) return false;
  *width = int(a);
  *height = int(b);
  return true;
}

bool ParseSeconds(const char* s, double max, double* out) {
  for (const char* c = s; *c; ++c)
    if (!std::isdigit(static_cast<unsigned char>(*c)) && *c != '.') return false;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end || !std::isfinite(v) || v < 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace capture_options
