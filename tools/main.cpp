// brindlewick: the library's jobs from the shell. Each subcommand is a thin
// layer over the public functions; the library's own fatal paths print
// their messages and end the process with status 1.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

using namespace bwcli;

namespace {

// Standard output goes through a stream that remembers why its first write
// failed, so that a full disk or a closed pipe is reported with its cause
// however much was printed and whatever ran after the failed write.
int g_stdout_errno = 0;

ssize_t write_stdout(void *, const char *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(STDOUT_FILENO, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (g_stdout_errno == 0) g_stdout_errno = w < 0 ? errno : EIO;
      errno = g_stdout_errno;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(n);
}

__gnu_cxx::stdio_sync_filebuf<char> *g_cout_buf = nullptr;

void record_stdout_failures() {
  cookie_io_functions_t io{};
  io.write = write_stdout;
  std::FILE *f = fopencookie(nullptr, "w", io);
  if (!f) return;
  std::fflush(stdout);
  setvbuf(f, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = f;
  g_cout_buf = new __gnu_cxx::stdio_sync_filebuf<char>(f);
  std::cout.rdbuf(g_cout_buf);
}

// Whatever a command printed must have reached standard output: a failure
// there is a failure of the command, not status 0.
int finish(int status) {
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.fail() || g_stdout_errno) {
    int err = g_stdout_errno ? g_stdout_errno : EIO;
    std::cerr << kProg << ": standard output: " << std::strerror(err) << "\n";
    return 1;
  }
  return status;
}

int run(int argc, char **argv);

// Set when the command run was list and it returned.
bool g_listed = false;

}  // namespace

void bwcli::end_after_output(int status) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (reading_note_pending()) return;
  status = finish(status);
  std::fflush(nullptr);
  _exit(status);
#else
  (void)status;
#endif
}

int main(int argc, char **argv) {
  open_standard_streams();
  record_stdout_failures();
  int status = finish(run(argc, argv));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A listing has closed its file and written nothing but standard output,
  // now flushed: the libraries' exit handlers (HDF5's and netCDF's teardown,
  // about 4% of the work of listing a small file) would only free memory the
  // ending process gives back anyway. The sanitizer builds end normally, to check
  // for leaks.
  if (g_listed) {
    std::fflush(nullptr);
    _exit(status);
  }
#endif
  return status;
}

namespace {

// Setting up every subcommand's options costs more than listing a small
// file. A command line that names a subcommand (and, under grid, a grid
// subcommand) and holds no other subcommand's name can only be parsed by
// that one, so only its options are set up; any other command line gets them
// all. Returns the names of the subcommands to set up, empty for all.
std::vector<std::string> named_subcommand(int argc, char **argv) {
  static const char *const kNames[] = {"create", "list",  "grid",  "stamp",
                                       "info",   "value", "region"};
  auto known = [](const char *arg, size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
      if (std::strcmp(arg, kNames[i]) == 0) return true;
    return false;
  };
  std::vector<std::string> path;
  if (argc > 1 && known(argv[1], 0, 4)) path.push_back(argv[1]);
  if (!path.empty() && path[0] == "grid") {
    if (argc > 2 && known(argv[2], 4, 7))
      path.push_back(argv[2]);
    else
      path.clear();
  }
  for (int i = static_cast<int>(path.size()) + 1; i < argc && !path.empty(); i++)
    if (known(argv[i], 0, 7)) path.clear();
  return path;
}

int run(int argc, char **argv) {
  CLI::App app{"brindlewick: create, list and read netCDF-4 files of gridded earth-science data",
               kProg};
  app.set_version_flag("--version", std::string(kProg) + " " + BRINDLEWICK_VERSION);
  app.require_subcommand(1);

  const std::vector<std::string> only = named_subcommand(argc, argv);
  auto wanted = [&](size_t level, const char *name) {
    return only.size() <= level || only[level] == name;
  };
  std::vector<Command> commands;
  if (wanted(0, "create")) commands.push_back(add_create(app));
  if (wanted(0, "list")) commands.push_back(add_list(app));
  CLI::App *grid = nullptr;
  if (wanted(0, "grid")) {
    grid = app.add_subcommand("grid", "Read regular latitude/longitude grid files");
    grid->require_subcommand(1);
    if (wanted(1, "info")) commands.push_back(add_grid_info(*grid));
    if (wanted(1, "value")) commands.push_back(add_grid_value(*grid));
    if (wanted(1, "region")) commands.push_back(add_grid_region(*grid));
  }
  if (wanted(0, "stamp")) commands.push_back(add_stamp(app, argc, argv));

  // Name an unknown subcommand rather than only asking for one.
  auto unknown = [&](CLI::App *parent, int at) {
    if (argc <= at || argv[at][0] == '-') return;
    for (const CLI::App *sub : parent->get_subcommands({}))
      if (sub->get_name() == argv[at]) return;
    fail(2, std::string("unknown subcommand: ") + argv[at]);
  };
  unknown(&app, 1);
  if (grid && argc > 1 && std::string(argv[1]) == "grid") unknown(grid, 2);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << kProg << ": " << e.what() << "\n"
              << "Run with --help for more information.\n";
    return 2;
  }
  for (const Command &c : commands)
    if (c.app->parsed()) {
      int status = c.run();
      g_listed = c.app->get_name() == "list";
      return status;
    }
  return 2;
}

}  // namespace
