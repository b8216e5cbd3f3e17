// Fuzz target of the template checker of `brindlewick create --check`: every
// input is read as a template, once as plain create reads it and once as
// create --dim does. The checker must neither crash nor throw; every note
// must carry a line number within the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "template_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  static const std::vector<bwcli::CallerDim> kDims = {
      {"rows", 4}, {"columns", 50}, {"time", 0}, {"number_of_lines", 3}, {"depth", 2}};
  for (bool with_dims : {false, true}) {
    std::istringstream in(text);
    const bwcli::TemplateReport r = bwcli::check_template_text(in, with_dims, kDims);
    for (const bwcli::TemplateNote &n : r.notes)
      if (n.line > lines || n.text.empty()) std::abort();
  }
  return 0;
}
