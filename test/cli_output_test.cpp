// The program's outputs against other writers, signals and links: a run
// caught in the middle (stopped as soon as its temporary file exists) shows
// what another user, another writer or a signal would find then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Temporary outputs in dir (".NAME.XXXXXX.tmp").
std::vector<std::string> Temps(const std::string &dir) {
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
      left.push_back(name);
  }
  return left;
}

// The program run in the background: its standard error goes to err.
struct Background {
  pid_t pid = -1;
  std::string err;

  // stop_at_temp: the run stops itself (SIGSTOP) once its temporary file is
  // reserved; StopAtTemp waits for that.
  Background(const bwtest::TempDir &tmp, const std::vector<std::string> &args,
             bool stop_at_temp = true) {
    static int n = 0;
    err = tmp.file("err" + std::to_string(++n) + ".txt");
    std::vector<std::string> all{BRINDLEWICK_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A signal that dumps core leaves no core file in the test folder.
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    struct rlimit none = {0, core.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; e++) env_text.emplace_back(*e);
    if (stop_at_temp) env_text.emplace_back("BRINDLEWICK_STOP_AT_TEMP=1");
    std::vector<char *> env;
    for (std::string &e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // Every signal at its default action in the run, whatever this process
    // inherited (a shell's background job ignores SIGINT and SIGQUIT).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t every, empty;
    sigfillset(&every);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &every);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env.data()));
    posix_spawnattr_destroy(&attr);
    setrlimit(RLIMIT_CORE, &core);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits until the run has stopped itself with its temporary file in dir;
  // false when it ended instead.
  bool StopAtTemp(const std::string &dir) {
    int st = 0;
    if (waitpid(pid, &st, WUNTRACED) != pid || !WIFSTOPPED(st)) {
      pid = -1;
      return false;
    }
    return !Temps(dir).empty();
  }

  bool Running() {
    int st;
    return pid > 0 && waitpid(pid, &st, WNOHANG) == 0;
  }

  // Continues a stopped run and waits for it: the exit status, or 128 +
  // the signal that ended it.
  int Finish() {
    kill(pid, SIGCONT);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::string Err() const { return bwtest::ReadFile(err); }
};

std::string Examples() { return std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/"; }

// A netCDF-4 file of one contiguous float variable of mb MiB, long enough to
// copy that a stamp is caught in the middle.
std::string MakeBigNc(const bwtest::TempDir &tmp, const std::string &path, int mb) {
  const std::string cdl = bwtest::WriteFile(
      tmp.file("big.cdl"), "netcdf f {\ndimensions:\n\tx = " + std::to_string(mb * 262144) +
                               " ;\nvariables:\n\tfloat v(x) ;\n\t\tv:_Storage = \"contiguous\" "
                               ";\n\n// global attributes:\n\t\t:history = \"made.\" ;\n}\n");
  EXPECT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o '" + path + "' '" + cdl + "'"));
  return path;
}

// A template of many variables, which takes create long enough to catch.
std::string ManyVariables(const bwtest::TempDir &tmp) {
  std::string cdl = "netcdf x {\ndimensions:\n\ta = 2 ;\n\ngroup: g {\n  variables:\n";
  for (int i = 0; i < 6000; i++) cdl += "\tint v" + std::to_string(i) + "(a) ;\n";
  return bwtest::WriteFile(tmp.file("many.cdl"), cdl + "} // group g\n}\n");
}

// A text attribute of the root group, "" when there is none.
std::string Att(const std::string &path, const std::string &name) {
  int ncid = bwtest::OpenNc(path);
  std::string v = bwtest::GetTextAtt(ncid, NC_GLOBAL, name);
  nc_close(ncid);
  return v == "<missing>" ? "" : v;
}

int Groups(const std::string &path) {
  int ncid = bwtest::OpenNc(path), n = 0;
  nc_inq_grps(ncid, &n, nullptr);
  nc_close(ncid);
  return n;
}

unsigned Mode(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

class CliOutputTest : public bwtest::TempDirTest {};

// While it is written, a temporary file is its owner's alone (0600); the
// committed file gets the replaced file's mode, or a new file's.
TEST_F(CliOutputTest, TemporaryFilesArePrivate) {
  const mode_t mask = umask(022);
  const std::string f = MakeBigNc(tmp, tmp.file("f.nc"), 64);
  ASSERT_EQ(0, chmod(f.c_str(), 0644));
  const std::string out = tmp.file("out.nc");
  bwtest::WriteFile(out, "old");
  ASSERT_EQ(0, chmod(out.c_str(), 0640));
  struct Case {
    std::vector<std::string> args;
    std::string target;
    unsigned final_mode;
  } cases[] = {
      {{"stamp", f}, f, 0644},
      {{"create", ManyVariables(tmp), out}, out, 0640},
      {{"create", ManyVariables(tmp), tmp.file("new.nc")}, tmp.file("new.nc"), 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.target);
    Background run(tmp, c.args);
    ASSERT_TRUE(run.StopAtTemp(tmp.path()));
    for (const std::string &t : Temps(tmp.path())) EXPECT_EQ(0600u, Mode(tmp.file(t))) << t;
    EXPECT_EQ(0, run.Finish()) << run.Err();
    EXPECT_EQ(c.final_mode, Mode(c.target));
  }
  umask(mask);
}

// A create of a file that a stamp is working on waits for it and then
// replaces the stamped file; a stamp of a file that a create is replacing
// waits and stamps the new one. Nothing either wrote is lost.
TEST_F(CliOutputTest, CreateAndStampOfOneFileWaitForEachOther) {
  const std::string f = tmp.file("f.nc");
  for (bool stamp_first : {true, false}) {
    SCOPED_TRACE(stamp_first ? "stamp first" : "create first");
    MakeBigNc(tmp, f, 64);
    const std::vector<std::string> stamp{"stamp", "--history", f};
    // A create caught in the middle is a long one; one that waits, a quick one
    // (which would be done long before the stamp, had it not waited).
    const std::vector<std::string> create{
        "create", stamp_first ? Examples() + "l2_ocean.cdl" : ManyVariables(tmp), f};
    Background first(tmp, stamp_first ? stamp : create);
    ASSERT_TRUE(first.StopAtTemp(tmp.path()));
    Background second(tmp, stamp_first ? create : stamp, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(second.Running());
    EXPECT_EQ(0, first.Finish()) << first.Err();
    EXPECT_EQ(0, second.Finish()) << second.Err();
    EXPECT_GT(Groups(f), 0);  // create's file
    const std::string history = Att(f, "history");
    EXPECT_EQ(stamp_first, history.find("stamp --history") == std::string::npos) << history;
    EXPECT_EQ(std::vector<std::string>{}, Temps(tmp.path()));
  }
}

// A writer that takes no lock (cp, ncgen) replacing the file while a stamp
// copies it keeps its file: the stamp fails and overwrites nothing.
TEST_F(CliOutputTest, StampNeverOverwritesAFileReplacedMeanwhile) {
  const std::string f = MakeBigNc(tmp, tmp.file("f.nc"), 64);
  const std::string other = bwtest::WriteFile(tmp.file("other"), "another writer's file");
  Background run(tmp, {"stamp", f});
  ASSERT_TRUE(run.StopAtTemp(tmp.path()));
  ASSERT_EQ(0, rename(other.c_str(), f.c_str()));
  EXPECT_EQ(1, run.Finish());
  EXPECT_EQ("brindlewick: " + f +
                ": another program replaced or removed the file meanwhile; not overwritten\n",
            run.Err());
  EXPECT_EQ("another writer's file", bwtest::ReadFile(f));
  EXPECT_EQ(std::vector<std::string>{}, Temps(tmp.path()));
}

// A file another program holds open for writing through netCDF is refused
// by create, as stamp refuses it, and left as it is.
TEST_F(CliOutputTest, CreateRefusesAFileHeldOpenForWriting) {
  const std::string f = MakeBigNc(tmp, tmp.file("f.nc"), 1);
  const std::string before = bwtest::ReadFile(f);
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  const pid_t holder = fork();
  if (holder == 0) {
    int ncid = -1;
    char c = nc_open(f.c_str(), NC_WRITE, &ncid) == NC_NOERR ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) < 0) _exit(2);
    _exit(nc_close(ncid) == NC_NOERR ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  bwtest::ProgramRun r = bwtest::RunProgram(tmp, BRINDLEWICK_CLI,
                                            "create '" + Examples() + "l2_ocean.cdl' '" + f + "'");
  EXPECT_EQ(1, r.status);
  const std::string line = "brindlewick: " + f + ": the file is locked by another process\n";
  EXPECT_EQ(line, r.err.substr(r.err.size() - std::min(r.err.size(), line.size()))) << r.err;
  EXPECT_EQ(std::vector<std::string>{}, Temps(tmp.path()));
  ASSERT_EQ(1, write(release[1], "x", 1));
  int st = 0;
  waitpid(holder, &st, 0);
  EXPECT_EQ(0, st);
  // HDF5 marks a file open for writing in its superblock: compared once the
  // holder has closed it.
  EXPECT_TRUE(bwtest::ReadFile(f) == before);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// The folder renamed while a stamp or a create runs: the run finishes in
// the folder where it now is, and leaves no temporary file there.
TEST_F(CliOutputTest, FolderRenamedDuringARun) {
  const std::string many = ManyVariables(tmp);
  for (const char *cmd : {"stamp", "create"}) {
    SCOPED_TRACE(cmd);
    const std::string dir = tmp.file("d"), moved = tmp.file("moved");
    fs::remove_all(moved);
    fs::create_directory(dir);
    MakeBigNc(tmp, dir + "/f.nc", 64);
    Background run(tmp, cmd == std::string("stamp")
                            ? std::vector<std::string>{"stamp", "--history", dir + "/f.nc"}
                            : std::vector<std::string>{"create", many, dir + "/f.nc"});
    ASSERT_TRUE(run.StopAtTemp(dir));
    ASSERT_EQ(0, rename(dir.c_str(), moved.c_str()));
    EXPECT_EQ(0, run.Finish()) << run.Err();
    EXPECT_EQ(std::vector<std::string>{}, Temps(moved));
    EXPECT_FALSE(fs::exists(dir));
    if (cmd == std::string("stamp"))
      EXPECT_NE(std::string::npos, Att(moved + "/f.nc", "history").find("stamp --history"));
    else
      EXPECT_EQ(1, Groups(moved + "/f.nc"));
  }
}

// Every signal whose default action ends the process removes the partial
// file, and the process still ends by that signal; the old file stays.
TEST_F(CliOutputTest, EverySignalThatEndsTheRunRemovesItsTemporaryFile) {
  const std::string many = ManyVariables(tmp);
  const std::string out = bwtest::WriteFile(tmp.file("out.nc"), "old");
  // SIGRTMAX is left out: valgrind, which runs this suite too, keeps it.
  for (int sig : {SIGALRM, SIGUSR1, SIGUSR2, SIGQUIT, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR,
                  SIGSTKFLT, SIGRTMIN, SIGTERM, SIGABRT}) {
    SCOPED_TRACE(sig);
    Background run(tmp, {"create", many, out});
    ASSERT_TRUE(run.StopAtTemp(tmp.path()));
    kill(run.pid, sig);
    EXPECT_EQ(128 + sig, run.Finish());
    EXPECT_EQ(std::vector<std::string>{}, Temps(tmp.path()));
    // (Compared as a flag: a failure would print the whole file.)
    EXPECT_TRUE(bwtest::ReadFile(out) == "old");
  }
}

// After SIGKILL the temporary file stays, but the next stamp or create of
// the same target removes every one of its own naming that no live writer
// holds locked, and nothing else.
TEST_F(CliOutputTest, TemporaryFilesOfAKilledWriterAreRemovedNextTime) {
  const std::string f = MakeBigNc(tmp, tmp.file("f.nc"), 64);
  for (const char *cmd : {"stamp", "create"}) {
    SCOPED_TRACE(cmd);
    Background killed(tmp, {"stamp", "--history", f});
    ASSERT_TRUE(killed.StopAtTemp(tmp.path()));
    kill(killed.pid, SIGKILL);
    killed.Finish();
    ASSERT_EQ(1u, Temps(tmp.path()).size());
    const std::string stale = bwtest::WriteFile(tmp.file(".f.nc.abc123.tmp"), "stale");
    // One that a live writer holds, and names that are not ours for f.nc.
    const std::string held = bwtest::WriteFile(tmp.file(".f.nc.held00.tmp"), "live");
    const int hfd = open(held.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    ASSERT_EQ(0, fcntl(hfd, F_OFD_SETLK, &fl));
    std::vector<std::string> others = {".f.nc.tmp", ".f.nc.abc12.tmp", ".g.nc.abc123.tmp",
                                       ".f.nc.ABC123.tmp", ".xf.nc.abc123.tmp"};
    for (const std::string &o : others) bwtest::WriteFile(tmp.file(o), "other");
    const std::string args = cmd == std::string("stamp")
                                 ? "stamp '" + f + "'"
                                 : "create '" + Examples() + "l2_ocean.cdl' '" + f + "'";
    bwtest::ProgramRun r = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args);
    EXPECT_EQ(0, r.status) << r.err;
    others.push_back(".f.nc.held00.tmp");
    std::vector<std::string> left = Temps(tmp.path());
    std::sort(left.begin(), left.end());
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, left);
    close(hfd);
    for (const std::string &o : others) fs::remove(tmp.file(o));
    EXPECT_FALSE(fs::exists(stale));
  }
}

// A dangling link as OUTPUT is written through (the link stays a link, as
// ncgen does); a link loop is refused and nothing is written.
TEST_F(CliOutputTest, LinksAsOutput) {
  fs::create_directory(tmp.file("sub"));
  ASSERT_EQ(0, symlink("sub/real.nc", tmp.file("link1").c_str()));
  ASSERT_EQ(0, symlink("link1", tmp.file("link2").c_str()));
  const std::string tpl = Examples() + "l2_ocean.cdl";
  bwtest::ProgramRun r =
      bwtest::RunProgram(tmp, BRINDLEWICK_CLI, "create '" + tpl + "' '" + tmp.file("link2") + "'");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(fs::is_symlink(tmp.file("link1")));
  EXPECT_TRUE(fs::is_symlink(tmp.file("link2")));
  EXPECT_GT(Groups(tmp.file("sub/real.nc")), 0);
  EXPECT_EQ(std::vector<std::string>{}, Temps(tmp.file("sub")));

  bwtest::GridLayout grid = bwtest::FourByEight();
  grid.lat_name = "lat";
  grid.lon_name = "lon";
  grid.lat_values = bwtest::Range(-67.5, 45, 4);
  grid.lon_values = bwtest::Range(-157.5, 45, 8);
  bwtest::MakeGrid(tmp.file("grid.nc"), grid);
  ASSERT_EQ(0, symlink("loop_b", tmp.file("loop_a").c_str()));
  ASSERT_EQ(0, symlink("loop_a", tmp.file("loop_b").c_str()));
  ASSERT_EQ(0, symlink("loop_a/x.nc", tmp.file("via_loop").c_str()));
  for (const char *name : {"loop_a", "via_loop"}) {
    SCOPED_TRACE(name);
    const std::string out = tmp.file(name);
    for (const std::string &cmd :
         {"create '" + tpl + "' '" + out + "'", "stamp '" + out + "'",
          "grid region '" + tmp.file("grid.nc") + "' -R -180/180/-90/90 --csv '" + out + "'"}) {
      r = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, cmd);
      EXPECT_EQ(1, r.status) << cmd;
      EXPECT_NE(std::string::npos,
                r.err.find("brindlewick: " + out + ": Too many levels of symbolic links\n"))
          << cmd << "\n"
          << r.err;
    }
    EXPECT_TRUE(fs::is_symlink(out));
  }
  EXPECT_EQ(std::vector<std::string>{}, Temps(tmp.path()));
}

// A variable of 2^64 bytes or more cannot be stored: create names it and
// its shape, where netCDF gave "HDF error" or a variable that holds nothing.
TEST_F(CliOutputTest, CreateNamesAVariableTooLargeToStore) {
  const std::string tpl = bwtest::WriteFile(
      tmp.file("ov.cdl"),
      "netcdf x {\ndimensions:\n\ta = 1 ;\n\tb = 1 ;\n\ngroup: g {\n  variables:\n\tfloat v(a, "
      "b) ;\n} // group g\n}\n");
  const std::string out = tmp.file("ov.nc");
  struct Case {
    const char *a, *b;
    std::string err;  // "" when the file is made
  } cases[] = {
      {"4294967296", "4294967296",
       "brindlewick: " + out +
           ": variable /g/v (4294967296 x 4294967296 values of 4 bytes) would be 2^64 bytes or "
           "more, larger than a netCDF-4 variable can be\n"},
      {"4611686018427387903", "4",
       "brindlewick: " + out +
           ": variable /g/v (4611686018427387903 x 4 values of 4 bytes) would be 2^64 bytes or "
           "more, larger than a netCDF-4 variable can be\n"},
      {"2305843009213693951", "2", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " x " + c.b);
    bwtest::ProgramRun r = bwtest::RunProgram(
        tmp, BRINDLEWICK_CLI,
        "create --quiet '" + tpl + "' '" + out + "' --dim a=" + c.a + " --dim b=" + c.b);
    EXPECT_EQ(c.err.empty() ? 0 : 1, r.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(c.err, r.err);
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(std::vector<std::string>{}, Temps(tmp.path()));
    fs::remove(out);
  }
}

}  // namespace
