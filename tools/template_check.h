// The template checker of `brindlewick create`: it reads a CDL template by
// the same rules as the library's template readers (docs/templates.md) and
// lists every place where the file that create makes would differ from what
// the text says. It writes nothing and calls no netCDF function.
#ifndef BRINDLEWICK_TOOLS_TEMPLATE_CHECK_H
#define BRINDLEWICK_TOOLS_TEMPLATE_CHECK_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace bwcli {

// A caller dimension of `create --dim NAME=LEN` (length 0: unlimited).
struct CallerDim {
  std::string name;
  size_t length = 0;
};

// One finding: the template's line number (1 for the first line; 0 when the
// note is about the command line) and what happens there.
struct TemplateNote {
  size_t line = 0;
  std::string text;
};

struct TemplateReport {
  std::vector<TemplateNote> notes;  // ordered by line; command-line notes first
  std::vector<std::string> unused;  // --dim names the template never mentions
  bool stops = false;               // create would end with an error
};

// Reads the whole template text. with_dims selects the reader of
// `create --dim` (the caller dimensions dims) over that of plain `create`
// (dims ignored). Sets badbit of text on a read error, as getline does.
TemplateReport check_template_text(std::istream &text, bool with_dims,
                                   const std::vector<CallerDim> &dims);

// The checks of `create` on the template path tpl (a leading $VAR is
// expanded, as create does). check: prints each note on stdout as
// "TEMPLATE:LINE: text" and returns 0 when there is none, 1 otherwise.
// Without check: a --dim name the template does not use ends the program
// (status 2); each note goes to stderr as "TEMPLATE:LINE: warning: text";
// with strict any note ends the program (status 1) before a file is made;
// returns -1 so that create goes on. A template that cannot be read ends
// --check with status 1 and is otherwise left to create to report.
int run_template_checks(const std::string &tpl, const std::vector<std::string> &names,
                        const std::vector<size_t> &sizes, bool check, bool strict);

}  // namespace bwcli

#endif
