// What the capture tool says about itself: its version, and a manual that documents
// exactly the options its --help lists.
#include <gtest/gtest.h>

#ifdef CAPVOX_MANUAL_QUOTES_MESSAGES
#include "apps/messages.h"
#endif

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

// The same checks serve every program with a manual.
#ifndef CAPVOX_TOOL_NAME
#define CAPVOX_TOOL_NAME "capvox-capture"
#endif

namespace {

// Runs the tool and compares what it prints about itself with the version and the manual named by
// the build's macros. Options reduces a text to its set of long option names, and ManualText first
// turns the roff source into a form the same pattern can read. The last test then compares the two
// sets in both directions; the descriptions themselves are not compared.
struct Result {
  int status = -1;
  std::string out;
};

Result Tool(const std::string& args) {
  Result r;
  // Standard error is merged into the output, so the exact match in the version test also rules
  // out stray warnings.
  FILE* p = popen(("'" CAPVOX_CAPTURE_TOOL "' " + args + " 2>&1 </dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::set<std::string> Options(const std::string& text) {
  // A match ends at the first character outside the pattern, so "--size=WxH" yields "--size", and
  // a bare "--" yields nothing.
  static const std::regex option("--[a-z][a-z0-9-]*");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) found.insert(it->str());
  return found;
}

// The manual's source with roff's escaped hyphens ("\-") made plain.
std::string ManualText() {
  std::ifstream f(CAPVOX_MANUAL);
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  // Only the backslash is erased, so "\-\-help" becomes "--help"; otherwise Options would not see
  // it. Each pass removes one backslash, so the loop ends.
  for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST(Manual, VersionIsOneLineWithTheProjectVersion) {
  const Result r = Tool("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CAPVOX_TOOL_NAME " " CAPVOX_VERSION "\n");
}

TEST(Manual, DocumentsEveryOptionOfHelpAndNoOther) {
  const Result help = Tool("--help");
  ASSERT_EQ(help.status, 0);
  const std::set<std::string> listed = Options(help.out);
  // Without this guard, an empty help text would give an empty set and the first loop below would
  // pass without checking anything.
  ASSERT_TRUE(listed.count("--help") && listed.count("--version")) << help.out;
  const std::string manual = ManualText();
  ASSERT_FALSE(manual.empty()) << "cannot read " CAPVOX_MANUAL;
  const std::set<std::string> documented = Options(manual);
  for (const auto& o : listed)
    EXPECT_TRUE(documented.count(o)) << o << " is in --help but not in " CAPVOX_MANUAL "; describe it there";
  // Any long option in the manual counts, even one mentioned in passing or in an example.
  for (const auto& o : documented)
    EXPECT_TRUE(listed.count(o)) << o << " is in " CAPVOX_MANUAL " but the tool's --help does not list it";
}

// The manual in the tree reads as installed: its title carries the version itself.
TEST(Manual, TitleCarriesTheProjectVersion) {
  const std::string manual = ManualText();
  const std::string title = manual.substr(0, manual.find('\n'));
  EXPECT_NE(title.find("\"Capvox " CAPVOX_VERSION "\""), std::string::npos) << title;
}

#ifdef CAPVOX_MANUAL_QUOTES_MESSAGES

// Every code's words, as the program says them, are in the manual under the code.
TEST(Manual, QuotesTheWordsOfEveryCode) {
  const std::string manual = ManualText();
  int quoted = 0;
  for (int32_t code = -10000; code < 0; ++code)
    if (const char* words = app_messages::Words(code)) {
      ++quoted;
      const std::string entry = ".B -" + std::to_string(-code) + "\n" + words + "\n";
      EXPECT_NE(manual.find(entry), std::string::npos) << "the manual lacks, under DIAGNOSTICS: " << entry;
    }
  EXPECT_GT(quoted, 0);
}
#endif

}  // namespace
