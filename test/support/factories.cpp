/*
 * Runs code and programs in child processes for tests and writes the grid files they read.
 * RunProgram parses shell-like text into a ProgramCall; Run then builds the argument and
 * environment arrays, forks, lets ExecCall set up the child, and drains both pipes before it
 * waits. Library calls go through Child instead, which forks without exec. MakeGrid turns a
 * GridLayout into a netCDF-4 file, with the layout's define hook called before the cells are
 * written.
 */
#include "factories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "cdl_utils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace bwtest {

ChildResult Child(const std::function<void()> &fn) {
  return RunInChild([&] {
    // SIGALRM's default action ends the child, so a hang shows up as signal SIGALRM in the result,
    // not as an exit status.
    alarm(120);
    try {
      fn();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
}

ChildResult Create(const std::string &nc, const std::string &cdl, int third) {
  return Child([&] {
    ncdfFile file;
    // data() of a const string is a const pointer; the copies give the call writable characters.
    std::string n = nc, c = cdl;
    file.cdlCreate(n.data(), c.data(), third);
    file.close();
  });
}

ChildResult CreateDim(const std::string &nc, const std::string &cdl, const Dims &dims,
                      size_t sixth) {
  return Child([&] {
    // The pointers in names refer to the strings in dims, which outlive the call because the
    // parent waits inside Child.
    std::vector<const char *> names;
    std::vector<size_t> sizes;
    for (const CallerDim &d : dims) {
      names.push_back(d.name.c_str());
      sizes.push_back(d.len);
    }
    ncdfFile file;
    std::string n = nc, c = cdl;
    file.cdlCreateDim(n.data(), c.data(), names.data(), sizes.data(), dims.size(), sixth);
    file.close();
  });
}

namespace {

// Shell words of text: blanks split, '...' and "..." quote (a backslash
// escapes " \ $ ` inside double quotes), a backslash escapes outside; ";"
// and the redirection operators are words of their own. Expansions are not
// done: a "$" outside single quotes or a "|" is refused.
std::vector<std::string> ShellWords(const std::string &text) {
  std::vector<std::string> words;
  std::string w;
  // Tells an empty quoted word from no word at all: "trap '' PIPE" must give three words, the
  // second one empty.
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) words.push_back(w);
    w.clear();
    in_word = false;
  };
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      end_word();
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) throw std::runtime_error("unclosed ' in: " + text);
      w += text.substr(i + 1, close - i - 1);
      in_word = true;
      // The loop's own increment then steps over the closing quote.
      i = close;
    } else if (c == '"') {
      in_word = true;
      for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '$' || text[i] == '`') throw std::runtime_error("expansion in: " + text);
        // The backslash is dropped only before these four characters: inside double quotes \$
        // gives $, while \n keeps both characters.
        if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1])) i++;
        w += text[i];
      }
      if (i >= text.size()) throw std::runtime_error("unclosed \" in: " + text);
    } else if (c == '\\' && i + 1 < text.size()) {
      w += text[++i];
      in_word = true;
    } else if (c == '$' || c == '|' || c == '&' || c == '`' || c == '(' || c == ')') {
      // Only "2>&1" and "<&-" use '&', and they are read below.
      throw std::runtime_error("shell syntax the runner does not take in: " + text);
    } else if (c == ';') {
      end_word();
      words.push_back(";");
    } else if (c == '<' || c == '>') {
      // A lone 2 right before > is the descriptor, not an argument, so it is cleared before
      // end_word could store it. In "a2>f" the word is a2, which stays an argument while >
      // redirects stdout.
      const bool err = in_word && w == "2" && c == '>';
      if (err) w.clear(), in_word = false;
      end_word();
      // A ">&1" without the 2 falls through to a plain ">", and the & then throws on the next
      // round.
      if (text.compare(i, 3, ">&1") == 0 && err) {
        words.push_back("2>&1");
        i += 2;
      } else if (text.compare(i, 3, "<&-") == 0) {
        words.push_back("<&-");
        i += 2;
      } else {
        words.push_back(err ? "2>" : std::string(1, c));
      }
    } else {
      w += c;
      in_word = true;
    }
  }
  end_word();
  return words;
}

// Takes the redirections out of words into call.
std::vector<std::string> TakeRedirections(const std::vector<std::string> &words,
                                          ProgramCall &call) {
  std::vector<std::string> rest;
  // Later redirections of a stream win: "< f" after "<&-" opens stdin again, and "2> f" after
  // "2>&1" clears the flag. For "2> f 2>&1" both fields stay set, and ExecCall looks at the flag
  // first.
  for (size_t i = 0; i < words.size(); i++) {
    const std::string &w = words[i];
    if (w == "<&-") {
      call.close_stdin = true;
    } else if (w == "2>&1") {
      call.stderr_to_stdout = true;
    } else if (w == "<" || w == ">" || w == "2>") {
      if (i + 1 >= words.size()) throw std::runtime_error("redirection without a path");
      const std::string &path = words[++i];
      if (w == "<") {
        call.stdin_path = path;
        call.close_stdin = false;
      } else if (w == ">") {
        call.stdout_path = path;
      } else {
        call.stderr_path = path;
        call.stderr_to_stdout = false;
      }
    } else {
      rest.push_back(w);
    }
  }
  return rest;
}

// Reads wrap (what the shell would run before the program) into call and
// returns the words that go before the program.
std::vector<std::string> TakeWrap(const std::string &wrap, ProgramCall &call) {
  // Each command that ends in ";" is a setting and is cleared once read; the words after the last
  // ";" stay in cmd. For example "ulimit -f 8; A=1 setpriv" sets a limit of 8 * 512 = 4096 bytes,
  // adds A=1 to env and returns "setpriv".
  std::vector<std::string> words = ShellWords(wrap), cmd;
  for (size_t i = 0; i <= words.size(); i++) {
    if (i < words.size() && words[i] != ";") {
      cmd.push_back(words[i]);
      continue;
    }
    // Leaves before the checks below, which would refuse the last command and clear it.
    if (i == words.size()) break;
    if (cmd.size() == 3 && cmd[0] == "ulimit" && cmd[1] == "-f") {
      call.file_size_limit = std::stoll(cmd[2]) * 512;
    } else if (cmd.size() == 3 && cmd[0] == "trap" && cmd[1].empty()) {
      const std::string sig = cmd[2];
      if (sig == "XFSZ")
        call.ignored_signals.push_back(SIGXFSZ);
      else if (sig == "PIPE")
        call.ignored_signals.push_back(SIGPIPE);
      else
        throw std::runtime_error("trap of " + sig);
    } else if (!cmd.empty()) {
      throw std::runtime_error("wrap command the runner does not take: " + wrap);
    }
    cmd.clear();
  }
  size_t k = 0;
  for (; k < cmd.size(); k++) {
    // The first word that is no setting ends the scan, so a later "--reuid=65534" stays an
    // argument of the prefix command.
    const size_t eq = cmd[k].find('=');
    if (eq == std::string::npos || eq == 0) break;
    call.env.push_back(cmd[k]);
  }
  return std::vector<std::string>(cmd.begin() + static_cast<long>(k), cmd.end());
}

[[noreturn]] void ChildFails(const char *what) {
  // Saved first, since dprintf may change errno. Status 127 is also what a shell gives for a
  // command it cannot find.
  const int e = errno;
  dprintf(2, "runner: %s: %s\n", what, std::strerror(e));
  _exit(127);
}

// In the child: the standard streams and limits of call, then exec.
[[noreturn]] void ExecCall(const ProgramCall &call, char *const *argv, char *const *envp, int out_w,
                           int err_w) {
  // The signal mask and ignored signals survive exec, so without this reset the program would
  // inherit those of the test runner. The signals the call wants ignored have to come after the
  // reset.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
  for (int sig : call.ignored_signals) signal(sig, SIG_IGN);
  auto open_on = [](const std::string &path, int flags, int fd) {
    int f = open(path.c_str(), flags, 0644);
    if (f < 0) ChildFails(path.c_str());
    // open takes the lowest free descriptor, which can be fd itself; closing it then would lose
    // the stream just opened.
    if (f != fd) {
      dup2(f, fd);
      close(f);
    }
  };
  // Stdout has to be in place before stderr, because 2>&1 copies whatever descriptor 1 refers to
  // at that moment.
  if (!call.stdout_path.empty())
    open_on(call.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1);
  else
    dup2(out_w, 1);
  if (call.stderr_to_stdout)
    dup2(1, 2);
  else if (!call.stderr_path.empty())
    open_on(call.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 2);
  else
    dup2(err_w, 2);
  if (out_w > 2) close(out_w);
  if (err_w > 2) close(err_w);
  if (call.close_stdin)
    close(0);
  else
    open_on(call.stdin_path.empty() ? "/dev/null" : call.stdin_path, O_RDONLY, 0);
  // Closed only after the 2>&1 copy was made, so stderr keeps its target.
  if (call.close_stdout) close(1);
  if (call.file_size_limit >= 0) {
    // Writing past the limit raises SIGXFSZ, or fails with EFBIG when the call ignores that
    // signal. Setting the hard limit too keeps an unprivileged program from raising it again.
    struct rlimit rl = {static_cast<rlim_t>(call.file_size_limit),
                        static_cast<rlim_t>(call.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &rl);
  }
  // A pending alarm survives exec, so it goes on counting in the program.
  if (call.timeout > 0) alarm(call.timeout);
  // Returns only on failure.
  execvpe(argv[0], argv, envp);
  ChildFails(argv[0]);
}

// Reads both pipes to their ends; stdout is closed after limit bytes.
void Drain(int out_r, int err_r, size_t limit, std::string *out, std::string *err) {
  struct pollfd fds[2] = {{out_r, POLLIN, 0}, {err_r, POLLIN, 0}};
  std::string *to[2] = {out, err};
  char buf[65536];
  // Both pipes are polled together: reading one to its end first could block the program on the
  // other once that is full. poll skips negative descriptors, so a finished stream is marked with
  // -1, and the loop ends when both are.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; k++) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      size_t want = sizeof buf;
      // The subtraction cannot wrap, because the pipe is closed as soon as out reaches the limit.
      // With a limit of 100000 a full first read takes 65536 bytes and the next asks for at most
      // 34464. A limit of 0 closes the pipe at its first event.
      if (k == 0) want = std::min(want, limit - out->size());
      ssize_t n = want == 0 ? 0 : read(fds[k].fd, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) to[k]->append(buf, static_cast<size_t>(n));
      // Covers end of file, a read error and the limit. After an early close the program's next
      // write to stdout meets a broken pipe.
      if (n <= 0 || (k == 0 && out->size() >= limit)) {
        close(fds[k].fd);
        fds[k].fd = -1;
      }
    }
  }
}

}  // namespace

ProgramRun Run(const ProgramCall &call) {
  std::vector<std::string> args;
  // A wrapper cannot start the program with a standard descriptor closed
  // (valgrind puts its log file there): such a run goes without it.
  const char *w = std::getenv("BW_TEST_WRAPPER");
  if (w && !call.close_stdin && !call.close_stdout) args = ShellWords(w);
  // The order is prefix, wrapper, program, so a prefix such as setpriv also applies to the
  // wrapper.
  std::vector<std::string> all = call.prefix;
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), call.argv.begin(), call.argv.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The list is completed before pointers into it are taken; growing it later could move the
  // strings and leave envp dangling.
  std::vector<std::string> env_text;
  for (char **e = environ; *e; e++) env_text.push_back(*e);
  for (const std::string &e : call.env) env_text.push_back(e);
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out_p[2], err_p[2];
  // Close-on-exec keeps the pipe ends out of the program, while the copies dup2 makes on 1 and 2
  // lose the flag and stay open.
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ExecCall(call, argv.data(), envp.data(), out_p[1], err_p[1]);
  // While the parent held a write end, Drain would never see end of file.
  close(out_p[1]);
  close(err_p[1]);
  ProgramRun r;
  // Has to come before waitpid: a program blocked on a full pipe would never exit.
  Drain(out_p[0], err_p[0], call.stdout_bytes, &r.out, &r.err);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
    // Signal 11, for example, gives status 139.
    r.status = 128 + r.signal;
  }
  // Stderr sent to a file is read back into err; stdout sent to a file is not, so out stays empty
  // then.
  if (!call.stderr_path.empty() && !call.stderr_to_stdout) r.err = ReadFile(call.stderr_path);
  return r;
}

ProgramRun RunProgram(const TempDir &tmp, const std::string &program, const std::string &args,
                      const std::string &input, const std::string &wrap) {
  ProgramCall call;
  // Set before the redirections are read, so that a "< PATH" in args replaces it.
  call.stdin_path = WriteFile(tmp.file("stdin.txt"), input);
  call.prefix = TakeWrap(wrap, call);
  call.argv.push_back(program);
  for (const std::string &a : TakeRedirections(ShellWords(args), call)) call.argv.push_back(a);
  return Run(call);
}

// Row 2, column 5 gives 2005, so a value names its cell as long as there are at most 1000 columns.
double V(size_t row, size_t col) { return 1000.0 * static_cast<double>(row) + col; }

std::vector<double> Range(double first, double step, size_t n) {
  std::vector<double> v(n);
  // Multiplying instead of adding step repeatedly keeps rounding errors from piling up.
  for (size_t k = 0; k < n; k++) v[k] = first + step * static_cast<double>(k);
  return v;
}

std::function<void(int, int)> DaysAxis(double first, double second) {
  return [first, second](int ncid, int) {
    int dim = -1, var = -1;
    // The dimension must exist already with length 2, as MakeGrid defines it before it calls
    // define.
    NC_OK(nc_inq_dimid(ncid, "time", &dim));
    NC_OK(nc_def_var(ncid, "time", NC_DOUBLE, 1, &dim, &var));
    const char *units = "days since 2000-01-01";
    NC_OK(nc_put_att_text(ncid, var, "units", std::strlen(units), units));
    const double t[2] = {first, second};
    NC_OK(nc_put_var_double(ncid, var, t));
  };
}

namespace {

// NC_OK expands to ASSERT_EQ, which returns from the function on failure, so the functions that
// use it must return void.
void PutGlobalDouble(int ncid, const char *name, const std::optional<double> &v) {
  if (v) {
    NC_OK(nc_put_att_double(ncid, NC_GLOBAL, name, NC_DOUBLE, 1, &*v));
  }
}

void PutCoord(int ncid, const std::string &name, int dim, const std::vector<double> &values) {
  if (name.empty()) return;
  int varid = -1;
  NC_OK(nc_def_var(ncid, name.c_str(), NC_DOUBLE, 1, &dim, &varid));
  NC_OK(nc_put_var_double(ncid, varid, values.data()));
}

void DefFill(int ncid, int varid, nc_type type, double fill) {
  // nc_def_var_fill reads the value through an untyped pointer, so it has to be stored in the
  // variable's own type first. The last branch passes the double as it is, which fits NC_DOUBLE.
  if (type == NC_INT) {
    int f = static_cast<int>(fill);
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &f));
  } else if (type == NC_SHORT) {
    short f = static_cast<short>(fill);
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &f));
  } else if (type == NC_FLOAT) {
    float f = static_cast<float>(fill);
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &f));
  } else {
    NC_OK(nc_def_var_fill(ncid, varid, NC_FILL, &fill));
  }
}

}  // namespace

void MakeGrid(const std::string &path, const GridLayout &s) {
  int ncid = CreateNc4(path);
  // Slot 0 is time, 1 the rows, 2 the columns. A 2-D variable uses the same arrays from slot 1 on,
  // here and for chunks, start and count.
  int dims[3] = {-1, -1, -1};
  if (s.time_dim || s.three_dims) {
    NC_OK(nc_def_dim(ncid, "time", 2, &dims[0]));
  }
  NC_OK(nc_def_dim(ncid, s.row_dim.c_str(), s.rows, &dims[1]));
  NC_OK(nc_def_dim(ncid, s.col_dim.c_str(), s.cols, &dims[2]));
  // Coordinate variables may have their own length, to provoke a mismatch.
  int lat_dim = dims[1], lon_dim = dims[2];
  // With 180 rows and 181 latitudes, for instance, the variable gets its own dimension lat_len of
  // 181.
  if (!s.lat_name.empty() && s.lat_values.size() != s.rows) {
    NC_OK(nc_def_dim(ncid, "lat_len", s.lat_values.size(), &lat_dim));
  }
  if (!s.lon_name.empty() && s.lon_values.size() != s.cols) {
    NC_OK(nc_def_dim(ncid, "lon_len", s.lon_values.size(), &lon_dim));
  }
  int varid = -1;
  const int ndims = s.three_dims ? 3 : 2;
  NC_OK(nc_def_var(ncid, s.varname.c_str(), s.type, ndims, s.three_dims ? dims : dims + 1, &varid));
  // chunk_rows alone switches chunking on, so chunk_cols must be set with it. Chunking, deflate
  // and the fill value have to be settled before the first data is written.
  if (s.chunk_rows != 0) {
    const size_t chunks[3] = {1, s.chunk_rows, s.chunk_cols};
    NC_OK(nc_def_var_chunking(ncid, varid, NC_CHUNKED, s.three_dims ? chunks : chunks + 1));
    NC_OK(nc_def_var_deflate(ncid, varid, 1, 1, 1));
  }
  if (s.fill) DefFill(ncid, varid, s.type, *s.fill);
  PutGlobalDouble(ncid, "lower_lat", s.lower_lat);
  PutGlobalDouble(ncid, "upper_lat", s.upper_lat);
  PutGlobalDouble(ncid, "left_lon", s.left_lon);
  PutGlobalDouble(ncid, "right_lon", s.right_lon);
  if (s.node_offset) {
    NC_OK(nc_put_att_int(ncid, NC_GLOBAL, "node_offset", NC_INT, 1, &*s.node_offset));
  }
  PutCoord(ncid, s.lat_name, lat_dim, s.lat_values);
  PutCoord(ncid, s.lon_name, lon_dim, s.lon_values);
  // Runs 1000, 1001 and so on, far outside real latitudes, so a reader that picks this variable is
  // noticed.
  std::vector<double> other(s.rows);
  for (size_t i = 0; i < s.rows; i++) other[i] = 1000.0 + static_cast<double>(i);
  PutCoord(ncid, s.lat_extra_name, dims[1], other);
  if (s.define) s.define(ncid, varid);

  std::vector<double> values(s.rows * s.cols);
  for (size_t i = 0; i < s.rows; i++)
    for (size_t j = 0; j < s.cols; j++) values[i * s.cols + j] = s.value(i, j);
  // Overrides come after the computed values, and the last one for a cell wins. Their indices must
  // lie inside the grid; nothing checks them here.
  for (const auto &[i, j, v] : s.cells) values[i * s.cols + j] = v;
  const size_t layers = s.three_dims ? 2 : 1;
  // Both time layers get the same values.
  for (size_t t = 0; t < layers; t++) {
    size_t start[3] = {t, 0, 0}, count[3] = {1, s.rows, s.cols};
    NC_OK(nc_put_vara_double(ncid, varid, s.three_dims ? start : start + 1,
                             s.three_dims ? count : count + 1, values.data()));
  }
  NC_OK(nc_close(ncid));
}

GridLayout FourByEight() {
  GridLayout s;
  s.rows = 4;
  s.cols = 8;
  s.row_dim = "lat";
  s.col_dim = "lon";
  s.time_dim = false;
  s.type = NC_FLOAT;
  // GridLayout sets a fill value by default, so it has to be removed here.
  s.fill.reset();
  s.value = [](size_t r, size_t c) { return static_cast<double>(r * 8 + c); };
  return s;
}

void ExpectGolden(const std::string &name, const std::string &actual) {
  const std::string path = DataDir() + "/" + name;
  // In update mode the comparison below reads back the text just written.
  if (std::getenv("BW_UPDATE_GOLDEN") != nullptr) WriteFile(path, actual);
  EXPECT_EQ(ReadFile(path), actual) << "golden file " << path;
}

}  // namespace bwtest
