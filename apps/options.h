// Command lines as people type them: --name VALUE, --name=VALUE, -x VALUE, -xVALUE,
// short flags run together (-yl), and -- before operands that may start with '-'.
// Host programs share it: each declares its options in a table and gets them back
// in order, by their long name.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace capture_options {

enum class Takes {
  Nothing,
  Value,
  File,        // a path; one that starts with '-' is taken for a mistyped option
  FileOrDash,  // a path, or "-" for standard output
};

struct Option {
  const char* name;  // long name, with its dashes: "--record"
  char letter;       // short form ('o' for -o), or 0
  Takes takes;
};

struct Given {
  std::string name;  // the long name, whichever form was typed
  std::string value;
  bool has_value = false;
};

struct Command {
  std::vector<Given> options;
  std::vector<std::string> operands;  // words after --, and words that are no option
};

// Splits argv[1..argc) by `table`. False with a one-line reason in *error (no
// program name, no newline): an unknown option, a missing value, a value given to a
// flag, or a file option whose value looks like an option.
bool Split(int argc, char** argv, const std::vector<Option>& table, Command* out, std::string* error);

// What a program's usage errors and its --help and --version answers need.
struct Program {
  const char* name;  // "capvox-capture"
  const char* version;
  void (*print_usage)(FILE*);
};

// A usage error: one line on standard error, with the way to the whole text. Returns 2,
// the exit status of a usage error.
int UsageError(const Program& program, const std::string& why);

// A program's option table: its own options, those of the parts it shares, and
// --help (-h) and --version (-V), which Answers takes.
std::vector<Option> Table(std::vector<Option> own, std::initializer_list<const std::vector<Option>*> parts);

// Split, with a failure reported as a usage error: 0, or 2 once it is printed.
int Begin(int argc, char** argv, const std::vector<Option>& table, const Program& program, Command* out);

// --help and --version, answered on standard output: true when `name` is one of them,
// and the program then ends with success.
bool Answers(const std::string& name, const Program& program);

// A frame size, WIDTHxHEIGHT with each side from 1 to 32767 (what a rectangle holds).
bool ParseSize(const char* s, int* width, int* height);

// A number of seconds from 0 to `max`, written in decimal ("2", "0.5"): strtod alone
// would also take "0x10", "1e3" and "inf".
bool ParseSeconds(const char* s, double max, double* out);

}  // namespace capture_options
