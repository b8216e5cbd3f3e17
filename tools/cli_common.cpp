/*
 * Carries failure reporting, checked number parsing and the setup of the standard streams for the
 * subcommands. open_standard_streams() has to run early, as it also registers the exit handler for
 * reading notes. begin_reading_note() stores the text in g_note and raises g_note_set;
 * end_reading_note() and fail() lower the flag, and an exit that finds it raised prints the text.
 * fail() leaves through the exit handlers, while fail_now() bypasses them and removes temporary
 * outputs itself.
 */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "cli.h"

namespace bwcli {

const char kProg[] = "brindlewick";

namespace {

bool g_stdin_closed = false;

// What the program is reading while the library may end the process; kept
// in fixed storage, read by an exit handler.
char g_note[PATH_MAX + NC_MAX_NAME + 64];
std::atomic<bool> g_note_set{false};

extern "C" void print_note_at_exit() {
  // The exchange reads and clears the flag in one step, so a note is printed at most once.
  if (g_note_set.exchange(false)) std::fprintf(stderr, "%s: %s\n", kProg, g_note);
}

}  // namespace

void open_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) g_stdin_closed = true;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open() returns the lowest free descriptor, and the loop goes upward, so got normally equals
    // fd already; the copy covers the case where it does not.
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
  std::atexit(print_note_at_exit);
}

bool stdin_was_closed() { return g_stdin_closed; }

bool parse_count(std::string_view text, uint64_t max, uint64_t *out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  // from_chars reports a number beyond 64 bits as an error instead of wrapping it, so v can be
  // compared with max directly.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = v;
  return true;
}

uint64_t count_or_fail(const std::string &what, std::string_view text, uint64_t max) {
  uint64_t v = 0;
  if (parse_count(text, max, &v)) return v;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  std::string shown(text.substr(0, 40));
  for (char &c : shown)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  fail(2, what + ": \"" + shown + "\" " +
              (digits ? "is larger than " + std::to_string(max) : "is not a count (digits only)"));
}

CLI::Option *add_count_option(CLI::App *sub, const std::string &name, size_t &target,
                              const std::string &help, uint64_t max) {
  // The last of the comma-separated names is used in messages: "-n,--count" gives "--count".
  // Without a comma, rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
  const std::string what = name.substr(name.rfind(',') + 1);
  return sub
      ->add_option_function<std::string>(
          name,
          [&target, what, max](const std::string &text) {
            // target is captured by reference and written during parsing, so it must outlive the
            // parse.
            target = static_cast<size_t>(count_or_fail(what, text, max));
          },
          help)
      ->type_name("UINT");
}

std::string open_failure_cause(const std::string &path) {
  int ncid = -1;
  errno = 0;
  int st = nc_open(path.c_str(), NC_NOWRITE, &ncid);
  // errno is saved at once, since later calls may change it.
  const int err = errno;
  if (st == NC_NOERR) {
    nc_close(ncid);
    return "";
  }
  std::string why = nc_cause(st, err);
  return why == nc_strerror(st) ? "" : why;
}

void begin_reading_note(const std::string &path, const std::string &var) {
  // The flag is down while the buffer is rewritten, so the exit handler does not print a
  // half-written note.
  g_note_set.store(false);
  std::snprintf(g_note, sizeof g_note, "while reading %s%s%s", path.c_str(),
                var.empty() ? "" : ", variable ", var.c_str());
  g_note_set.store(true);
}

void end_reading_note() { g_note_set.store(false); }

bool reading_note_pending() { return g_note_set.load(); }

void fail(int status, const std::string &what) {
  g_note_set.store(false);
  std::fflush(stdout);
  std::cerr << kProg << ": " << what << "\n";
  std::exit(status);
}

std::string cause(int err) { return std::strerror(err); }

std::string nc_cause(int status, int saved_errno) {
  // netCDF answers every refused HDF5 create or open with EACCES or a
  // generic code; the errno the failed system call left says more.
  bool generic = status == EACCES || status == NC_EHDFERR || status == NC_EPERM ||
                 status == NC_EACCESS || status == NC_EIO || status == NC_EFILEMETA ||
                 status == NC_ECANTCREATE;
  if (generic) {
    switch (saved_errno) {
      case EAGAIN:
        return "the file is locked by another process";
      case ENOSPC:
      case EDQUOT:
      case EROFS:
      case EACCES:
      case EPERM:
      case EFBIG:
      case EIO:
        return cause(saved_errno);
      default:
        break;
    }
  }
  // Positive codes are errno values; netCDF's own codes are negative.
  return status > 0 ? cause(status) : nc_strerror(status);
}

std::vector<char> mutable_text(const std::string &s) {
  std::vector<char> v(s.begin(), s.end());
  v.push_back('\0');
  return v;
}

void fail_now(int status, const std::string &what) {
  // The first thread to fail speaks for the process; any other waits here
  // until the process ends.
  static std::mutex first;
  first.lock();
  std::fflush(stdout);
  std::cerr << kProg << ": " << what << std::endl;
  remove_temporary_outputs();
  _exit(status);
}

}  // namespace bwcli
