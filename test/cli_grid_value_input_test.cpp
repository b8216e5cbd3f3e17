// brindlewick grid value reading standard input two ways, run as real
// processes: a regular file (mapped, from its offset) and a pipe (read)
// give the same bytes, messages and statuses on inputs cut at every awkward
// place, the file's offset is left at its end, and a file cut short while
// it is read ends the run with one line and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "tempdir.h"

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

// Runs the program through the shell with standard input from path: the
// file itself, or (piped) the same bytes through cat.
CliRun RunOn(const bwtest::TempDir &tmp, const std::string &args, const std::string &path,
             bool piped, const std::string &env = "") {
  const std::string out = tmp.file("run.out"), err = tmp.file("run.err");
  const std::string cmd = (piped ? "cat " + path + " | " : "") + env + BRINDLEWICK_CLI + " " +
                          args + (piped ? "" : " < " + path) + " > " + out + " 2> " + err;
  CliRun r;
  r.status = bwtest::RunCommand(cmd);
  r.out = bwtest::ReadFile(out);
  r.err = bwtest::ReadFile(err);
  return r;
}

// A global float grid of 1-degree cells in deflated 45 x 45 chunks.
std::string MakeGlobalGrid(const bwtest::TempDir &tmp) {
  bwtest::GridLayout g;
  g.type = NC_FLOAT;
  g.time_dim = false;
  g.row_dim = g.lat_name = "lat";
  g.col_dim = g.lon_name = "lon";
  g.lat_values = bwtest::Range(-89.5, 1, 180);
  g.lon_values = bwtest::Range(-179.5, 1, 360);
  g.chunk_rows = g.chunk_cols = 45;
  const std::string path = tmp.file("grid.nc");
  bwtest::MakeGrid(path, g);
  return path;
}

// Records in the forms the reader takes (blank, tab and comma separated,
// comments, CRLF ends), n lines of them.
std::string Records(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
  std::ostringstream s;
  s.precision(8);
  for (size_t k = 0; k < n; k++) {
    switch (rng() % 6) {
      case 0:
        s << "# note " << k << "\n";
        break;
      case 1:
        s << lat(rng) << "," << lon(rng) << "\r\n";
        break;
      case 2:
        s << " " << lat(rng) << "\t" << lon(rng) << " words\n";
        break;
      default:
        s << lat(rng) << " " << lon(rng) << "\n";
        break;
    }
  }
  return s.str();
}

// text, a comment line, then tail: exactly size bytes.
std::string PadTo(const std::string &text, size_t size, const std::string &tail) {
  return text + "#" + std::string(size - text.size() - tail.size() - 2, 'p') + "\n" + tail;
}

std::string Binary(size_t records, size_t extra) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> pos(-180, 180);
  std::string in(16 * records + extra, '\x01');
  for (size_t k = 0; k < 2 * records; k++) {
    const double d = pos(rng);
    std::memcpy(&in[8 * k], &d, 8);
  }
  return in;
}

class CliGridValueInputTest : public bwtest::TempDirTest {};

TEST_F(CliGridValueInputTest, AFileAndAPipeGiveTheSameBytes) {
  const std::string grid = MakeGlobalGrid(tmp);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t kSegment = size_t{512} << 10, kMaxLine = size_t{1} << 20;
  const std::string many = Records(90000, 1);  // several segments
  ASSERT_GT(many.size(), 3 * kSegment);
  struct Case {
    const char *name;
    std::string input, args;
    int status;
  };
  const std::string text = "grid value " + grid + " --var sst --status";
  const std::string binary = "grid value " + grid + " --var sst --binary";
  // Files whose size is a whole number of pages end the mapping at a page
  // boundary: the last segment's readers must stop there.
  const size_t paged = (many.size() / page + 2) * page;
  const Case cases[] = {
      {"unended last line", many + "10.5 20.5", text, 0},
      {"header lines", "lat,lon\n" + many, text + " --header 1", 0},
      {"pages, unended", PadTo(many, paged, "7 8"), text, 0},
      {"pages, ended", PadTo(many, paged, ""), text, 0},
      {"one segment", many.substr(0, many.find('\n', 1000) + 1), text, 0},
      {"a line of the longest length",
       many.substr(0, many.find('\n', 2 * kSegment) + 1) + "#" + std::string(kMaxLine - 1, 'c') +
           "\n" + many,
       text, 0},
      {"a line one byte too long",
       many.substr(0, many.find('\n', kSegment) + 1) + "#" + std::string(kMaxLine, 'c') + "\n1 2\n",
       text, 2},
      {"too long at the end, unended",
       many.substr(0, many.find('\n', kSegment) + 1) + std::string(kMaxLine + 10, '9'), text, 2},
      {"malformed after segments", many + "10 east\n" + many, text, 2},
      {"no records", "", text, 0},
      {"binary, whole segments", Binary(2 * kSegment / 16, 0), binary, 0},
      {"binary, a partial record", Binary(100001, 5), binary, 2},
      {"binary, only a partial record", std::string(9, '\0'), binary, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = bwtest::WriteFile(tmp.file("in"), c.input);
    CliRun mapped = RunOn(tmp, c.args, path, false, "BRINDLEWICK_THREADS=3 ");
    CliRun piped = RunOn(tmp, c.args, path, true, "BRINDLEWICK_THREADS=3 ");
    EXPECT_EQ(mapped.status, c.status) << mapped.err;
    EXPECT_EQ(piped.status, c.status) << piped.err;
    EXPECT_EQ(mapped.err, piped.err);
    EXPECT_TRUE(mapped.out == piped.out) << mapped.out.size() << " against " << piped.out.size();
    if (c.status == 0) {
      EXPECT_EQ(mapped.err, "");
    }
  }
}

// Standard input at an offset (a file read in part before) is read from
// there, and left at its end, where reading it would leave it.
TEST_F(CliGridValueInputTest, AFileReadInPartStartsAtItsOffset) {
  const std::string grid = MakeGlobalGrid(tmp);
  const std::string text = Records(60000, 2);
  const std::string path = bwtest::WriteFile(tmp.file("in"), text);
  const std::string args = "grid value " + grid + " --var sst";
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // At a line start inside a page, and at a page's start inside a line.
  for (size_t at : {text.find('\n', 5000) + 1, 2 * page}) {
    SCOPED_TRACE(at);
    const std::string rest = bwtest::WriteFile(tmp.file("rest"), text.substr(at));
    CliRun want = RunOn(tmp, args, rest, false);
    std::string after;
    const int status = bwtest::RunCommand(
        "(head -c " + std::to_string(at) + " > /dev/null; " + BRINDLEWICK_CLI + " " + args + " > " +
            tmp.file("out") + " 2> " + tmp.file("err") + "; echo $?; wc -c) < " + path,
        &after);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(after, std::to_string(want.status) + "\n0\n");
    EXPECT_TRUE(bwtest::ReadFile(tmp.file("out")) == want.out);
    EXPECT_EQ(bwtest::ReadFile(tmp.file("err")), want.err);
  }
}

// A file cut short while it is read loses the pages past its new end from
// the mapping: the next touch of one ends the run at once with one line on
// standard error and status 1, the output written so far a prefix of the
// whole answer. The program is held on a full output pipe while the file is
// cut, with most of the input not yet touched.
TEST_F(CliGridValueInputTest, AFileCutShortWhileReadEndsTheRun) {
  const std::string grid = MakeGlobalGrid(tmp);
  const std::string path = bwtest::WriteFile(tmp.file("in"), Records(600000, 3));
  const std::string args = "grid value " + grid + " --var sst";
  CliRun whole = RunOn(tmp, args, path, false);
  ASSERT_EQ(whole.status, 0) << whole.err;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fcntl(out[0], F_SETPIPE_SZ, 4096);
  const int room = fcntl(out[0], F_GETPIPE_SZ);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int in = open(path.c_str(), O_RDONLY);
    const int err = open(tmp.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0) _exit(99);
    close(out[0]);
    setenv("BRINDLEWICK_THREADS", "2", 1);
    execl(BRINDLEWICK_CLI, BRINDLEWICK_CLI, "grid", "value", grid.c_str(), "--var", "sst",
          static_cast<char *>(nullptr));
    _exit(98);
  }
  close(out[1]);
  // Waits (at most 60 s) for the pipe to fill: the program is then held in
  // its write.
  int queued = 0;
  for (int k = 0; k < 6000 && queued < room; k++) {
    usleep(10000);
    ASSERT_EQ(ioctl(out[0], FIONREAD, &queued), 0);
  }
  ASSERT_EQ(queued, room);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;)
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(bwtest::ReadFile(tmp.file("err")),
            "brindlewick: standard input: the file was cut short (or could not be read) while "
            "its records were read\n");
  EXPECT_LT(got.size(), whole.out.size());
  EXPECT_TRUE(whole.out.compare(0, got.size(), got) == 0);
}

}  // namespace
