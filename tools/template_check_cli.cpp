// The template checks of `brindlewick create` on a template file: the
// messages, the exit statuses and the refusal of unused --dim names.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cdl_utils.h"
#include "cli.h"
#include "template_check.h"

namespace bwcli {

int run_template_checks(const std::string &tpl, const std::vector<std::string> &names,
                        const std::vector<size_t> &sizes, bool check, bool strict) {
  std::vector<CallerDim> dims;
  for (size_t i = 0; i < names.size(); i++) dims.push_back({names[i], sizes[i]});
  std::string path = tpl;
  expandEnvVar(&path);
  // Only a regular file is read here: a FIFO or device could block or never
  // end. Anything else is left to create's own checks.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (check) require_regular_file(path);
    return -1;
  }
  std::ifstream in(path);
  TemplateReport report;
  if (in.is_open()) report = check_template_text(in, !dims.empty(), dims);
  if (!in.is_open() || in.bad()) {
    if (check) fail(1, path + ": cannot read the template");
    return -1;
  }
  auto where = [&](const TemplateNote &n) {
    return tpl + (n.line ? ":" + std::to_string(n.line) : std::string()) + ": ";
  };
  if (check) {
    for (const TemplateNote &n : report.notes) std::cout << where(n) << n.text << "\n";
    std::cout.flush();
    if (!std::cout) fail(1, "standard output: write error");
    return report.notes.empty() ? 0 : 1;
  }
  if (!report.unused.empty()) {
    std::string what;
    for (const std::string &u : report.unused) what += (what.empty() ? "--dim " : ", ") + u;
    fail(2, what + ": the template " + tpl + " does not use " +
                (report.unused.size() == 1 ? "this dimension" : "these dimensions"));
  }
  for (const TemplateNote &n : report.notes) std::cerr << where(n) << "warning: " << n.text << "\n";
  if (strict && !report.notes.empty())
    fail(1, tpl + ": " + std::to_string(report.notes.size()) +
                (report.notes.size() == 1 ? " warning" : " warnings") +
                " and --strict: no file written");
  return -1;
}

}  // namespace bwcli
