// brindlewick create: a netCDF-4 file from a CDL template.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "cdl_utils.h"
#include "cli.h"
#include "template_check.h"

namespace bwcli {
namespace {

struct CreateOptions {
  std::string tpl, output;
  std::vector<std::string> dims;
  bool check = false, strict = false;
};

int run_create(const CreateOptions &o) {
  const std::string &tpl = o.tpl, &output = o.output;
  const std::vector<std::string> &dims = o.dims;
  std::vector<std::string> names;
  std::vector<size_t> sizes;
  for (const std::string &d : dims) {
    size_t eq = d.find('=');
    char *end = nullptr;
    unsigned long long len = 0;
    if (eq != std::string::npos && eq > 0 && eq + 1 < d.size()) {
      errno = 0;
      len = std::strtoull(d.c_str() + eq + 1, &end, 10);
    }
    if (eq == std::string::npos || eq == 0 || end == nullptr || *end != '\0' || errno != 0 ||
        d[eq + 1] == '-')
      fail(2, "--dim " + d + ": expected NAME=LENGTH");
    names.push_back(d.substr(0, eq));
    sizes.push_back(static_cast<size_t>(len));
  }
  if (o.check != output.empty())
    fail(2, o.check ? "create --check writes no file: drop OUTPUT " + output
                    : std::string("create: OUTPUT is required (or --check)"));
  if (int status = run_template_checks(tpl, names, sizes, o.check, o.strict); status >= 0)
    return status;
  std::vector<char> out = mutable_text(output), cdl = mutable_text(tpl);
  ncdfFile file;
  try {
    if (names.empty()) {
      file.cdlCreate(out.data(), cdl.data(), 0);
    } else {
      std::vector<const char *> cnames;
      for (const std::string &n : names) cnames.push_back(n.c_str());
      file.cdlCreateDim(out.data(), cdl.data(), cnames.data(), sizes.data(), names.size(), 0);
    }
  } catch (const std::out_of_range &) {
    file.close();
    fail(1, tpl + ": a variable declaration has an unterminated dimension list");
  }
  file.close();
  return 0;
}

}  // namespace

Command add_create(CLI::App &parent) {
  auto o = std::make_shared<CreateOptions>();
  CLI::App *create = parent.add_subcommand("create", "Create a netCDF-4 file from a CDL template");
  create->add_option("TEMPLATE", o->tpl, "CDL template (a leading $VAR is expanded)")->required();
  create->add_option("OUTPUT", o->output,
                     "netCDF-4 file to create (replaced if it exists); not with --check");
  create->add_option("--dim", o->dims, "caller dimension NAME=LENGTH (repeatable)");
  create->add_flag("--check", o->check,
                   "write no file: list each template line the file would not reflect; "
                   "exit 0 when there is none, 1 otherwise");
  create->add_flag("--strict", o->strict, "any warning about the template is a failure: no file");
  return {create, [o] { return run_create(*o); }};
}

}  // namespace bwcli
