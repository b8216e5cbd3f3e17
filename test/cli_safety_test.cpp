// The brindlewick program under hostile and ordinary mistakes: files that
// are not what they seem, failed writes, interrupted and concurrent runs.
// Nothing the user had may be lost and no failure may end with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using CliRun = bwtest::ProgramRun;

// Runs the program with the given arguments (a shell-quoted text) and an
// empty stdin; the shell runs wrap first ("ulimit -f 8; ").
CliRun Cli(const bwtest::TempDir &tmp, const std::string &args, const std::string &wrap = "") {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, "", wrap);
}

// Temporary outputs left in dir (".NAME.XXXXXX.tmp").
std::vector<std::string> LeftoverTemps(const std::string &dir) {
  std::vector<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
      left.push_back(name);
  }
  return left;
}

std::string Examples() { return std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/"; }

// Runs script in a mount namespace of its own with a tmpfs of kib KiB
// mounted at $D (a fresh folder under tmp), so a full disk can be had
// without privileges. The script leaves what it found in files outside $D.
// False when this system offers no such namespace.
bool RunOnFullDisk(const bwtest::TempDir &tmp, int kib, const std::string &script) {
  if (bwtest::RunCommand("unshare -rm true 2>/dev/null") != 0) return false;
  std::string d = tmp.file("disk");
  std::filesystem::create_directory(d);
  std::string body = "set -e\nD='" + d + "'\nT='" + tmp.path() + "'\nB='" + BRINDLEWICK_CLI +
                     "'\nmount -t tmpfs -o size=" + std::to_string(kib) +
                     "k bwfull \"$D\"\ncd \"$D\"\n" + script + "\n";
  bwtest::WriteFile(tmp.file("full.sh"), body);
  return bwtest::RunCommand("unshare -rm sh '" + tmp.file("full.sh") + "'") == 0;
}

std::string MakeSmallNc(const std::string &path) {
  int ncid = bwtest::CreateNc4(path);
  int dim, var;
  nc_def_dim(ncid, "x", 3, &dim);
  nc_def_var(ncid, "v", NC_INT, 1, &dim, &var);
  nc_put_att_text(ncid, NC_GLOBAL, "history", 5, "made.");
  nc_enddef(ncid);
  int v[3] = {1, 2, 3};
  nc_put_var_int(ncid, var, v);
  nc_close(ncid);
  return path;
}

class CliSafetyTest : public bwtest::TempDirTest {};

// FIFOs, devices and folders are refused before anything opens them, so
// nothing blocks on a FIFO with no writer.
TEST_F(CliSafetyTest, NonRegularFilesAreRefusedBeforeOpening) {
  std::string fifo = tmp.file("fifo.nc");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string file, kind;
  } files[] = {{fifo, "a FIFO"}, {"/dev/null", "a character device"}, {tmp.path(), "a directory"}};
  for (const Case &f : files) {
    for (const char *cmd : {"list ", "stamp ", "stamp --history "}) {
      SCOPED_TRACE(cmd + f.file);
      CliRun r = Cli(tmp, std::string(cmd) + "'" + f.file + "'");
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("brindlewick: " + f.file + ": not a regular file (" + f.kind + ")\n", r.err);
    }
  }
}

// A full disk on standard output is a failure, for every command that
// prints, with the cause named.
TEST_F(CliSafetyTest, StandardOutputWriteFailureIsAFailure) {
  std::string nc = MakeSmallNc(tmp.file("s.nc"));
  for (const std::string &args :
       std::vector<std::string>{"list " + nc, "--help", "create --help"}) {
    SCOPED_TRACE(args);
    CliRun r = Cli(tmp, args + " > /dev/full");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: standard output: No space left on device\n", r.err);
  }
}

// A create that fails for any reason leaves an existing OUTPUT byte for
// byte as it was and no temporary file behind; bad templates and lengths
// are refused before anything is read or written.
TEST_F(CliSafetyTest, FailedCreateLeavesOutputUntouched) {
  const std::string out = MakeSmallNc(tmp.file("out.nc"));
  const std::string before = bwtest::ReadFile(out);
  const std::string fifo = tmp.file("fifo.cdl");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string huge = tmp.file("huge.cdl");
  bwtest::WriteFile(huge, "netcdf x {\n");
  ASSERT_EQ(0, truncate(huge.c_str(), (off_t{64} << 20) + 1));
  const std::string longline = bwtest::WriteFile(
      tmp.file("long.cdl"), "netcdf x {\ndimensions:\n// " + std::string(1 << 20, 'x') + "\n}\n");
  const std::string dims = Examples() + "l2_ocean_dim.cdl";
  const std::string open_list =
      bwtest::WriteFile(tmp.file("open.cdl"),
                        "netcdf x {\ndimensions:\n\ta = 1 ;\n\ngroup: g {\n  variables:\n\tint v(a "
                        ";\n} // group g\n}\n");
  struct Case {
    std::string name, args;
    int status;
    std::string err;  // the whole of stderr, or its ending after "..."
  } cases[] = {
      {"missing template", tmp.file("none.cdl") + " " + out, 1,
       "brindlewick: " + tmp.file("none.cdl") + ": No such file or directory\n"},
      {"template is a folder", tmp.path() + " " + out, 1,
       "brindlewick: " + tmp.path() + ": not a regular file (a directory)\n"},
      {"template is a FIFO", fifo + " " + out, 1,
       "brindlewick: " + fifo + ": not a regular file (a FIFO)\n"},
      {"template is /dev/zero", "/dev/zero " + out, 1,
       "brindlewick: /dev/zero: not a regular file (a character device)\n"},
      {"template is /dev/urandom", "/dev/urandom " + out, 1,
       "brindlewick: /dev/urandom: not a regular file (a character device)\n"},
      {"template over 64 MiB", huge + " " + out, 1,
       "brindlewick: " + huge + ": a template may hold at most 64 MiB\n"},
      {"template line over 1 MiB", longline + " " + out, 1,
       "brindlewick: " + longline +
           ": a template line may hold at most 1 MiB (1048576 "
           "characters)\n"},
      {"repeated --dim name", dims + " " + out + " --dim number_of_lines=2 --dim number_of_lines=3",
       1, "...: NetCDF: String match to name in use\n"},
      {"unterminated dimension list", open_list + " " + out, 1,  // after the template warning
       "...brindlewick: " + open_list +
           ": a variable declaration has an unterminated dimension "
           "list\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = Cli(tmp, "create " + c.args);
    EXPECT_EQ(c.status, r.status);
    if (c.err.compare(0, 3, "...") == 0)
      EXPECT_TRUE(
          r.err.size() >= c.err.size() - 3 &&
          r.err.compare(r.err.size() - (c.err.size() - 3), c.err.size() - 3, c.err.substr(3)) == 0)
          << r.err;
    else
      EXPECT_EQ(c.err, r.err);
    EXPECT_TRUE(bwtest::ReadFile(out) == before);
    EXPECT_EQ(std::vector<std::string>{}, LeftoverTemps(tmp.path()));
  }
}

// The whole text after "=" is a decimal length from 1 to the largest that
// netCDF-4 can store; anything else is a usage error naming the argument.
TEST_F(CliSafetyTest, DimLengthIsAWholeDecimalNumberInRange) {
  const std::string out = MakeSmallNc(tmp.file("out.nc"));
  const std::string before = bwtest::ReadFile(out);
  const std::string tpl = Examples() + "l2_ocean_dim.cdl ";
  for (const char *len :
       {" -1", "+5", "-3", "0", "", "5x", "0x10", "1e3", " 5", "5 ", "9223372036854775807",
        "4611686018427387904", "18446744073709551616", "99999999999999999999999"}) {
    SCOPED_TRACE(std::string("[") + len + "]");
    CliRun r = Cli(tmp, "create " + tpl + out + " '--dim=number_of_lines=" + len + "'");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(std::string("brindlewick: --dim number_of_lines=") + len +
                  ": LENGTH must be a whole number from 1 to 4611686018427387903\n",
              r.err);
    EXPECT_TRUE(bwtest::ReadFile(out) == before);
  }
  // The largest length is accepted, stored and closed (here for a
  // dimension of one-dimensional variables only).
  CliRun r = Cli(tmp, "create " + tpl + out +
                          " --dim number_of_lines=2 --dim pixels_per_line=007 "
                          "--dim number_of_bands=4611686018427387903");
  ASSERT_EQ(0, r.status) << r.err;
  int ncid = bwtest::OpenNc(out), dimid = -1;
  size_t n = 0;
  ASSERT_EQ(NC_NOERR, nc_inq_dimid(ncid, "number_of_bands", &dimid));
  nc_inq_dimlen(ncid, dimid, &n);
  EXPECT_EQ(size_t{4611686018427387903}, n);
  ASSERT_EQ(NC_NOERR, nc_inq_dimid(ncid, "pixels_per_line", &dimid));
  nc_inq_dimlen(ncid, dimid, &n);
  EXPECT_EQ(7u, n);
  nc_close(ncid);
}

// A template given as its own output, by its name or through a link, is
// refused before anything is written.
TEST_F(CliSafetyTest, CreateRefusesTheTemplateAsOutput) {
  const std::string tpl = tmp.file("t.cdl");
  const std::string text = bwtest::ReadFile(Examples() + "l2_ocean.cdl");
  bwtest::WriteFile(tpl, text);
  ASSERT_EQ(0, symlink(tpl.c_str(), tmp.file("soft.nc").c_str()));
  ASSERT_EQ(0, link(tpl.c_str(), tmp.file("hard.nc").c_str()));
  for (const std::string &out : {tpl, tmp.file("soft.nc"), tmp.file("hard.nc")}) {
    SCOPED_TRACE(out);
    CliRun r = Cli(tmp, "create " + tpl + " " + out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: " + out + ": is the template itself; not overwritten\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(bwtest::ReadFile(tpl) == text);
  }
  // Also when the template is named through $VAR.
  CliRun r = Cli(tmp, "create '$BWTEST_DIR/t.cdl' " + tpl, "BWTEST_DIR='" + tmp.path() + "' ");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(bwtest::ReadFile(tpl) == text);
}

// A create that succeeds replaces OUTPUT whole: the permissions of the file
// it replaces are kept, a link stays a link to the new file, and
// product_name names OUTPUT as given, not the temporary file.
TEST_F(CliSafetyTest, SuccessfulCreateReplacesOutputKeepingItsPermissions) {
  const std::string out = MakeSmallNc(tmp.file("out.nc"));
  ASSERT_EQ(0, chmod(out.c_str(), 0640));
  ASSERT_EQ(0, symlink(out.c_str(), tmp.file("link.nc").c_str()));
  CliRun r =
      Cli(tmp, "create " + Examples() + "l2_ocean_dim.cdl " + tmp.file("link.nc") +
                   " --dim number_of_lines=3 --dim pixels_per_line=4 --dim number_of_bands=2");
  ASSERT_EQ(0, r.status) << r.err;
  struct stat st {
  }, lst{};
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  ASSERT_EQ(0, lstat(tmp.file("link.nc").c_str(), &lst));
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  int ncid = bwtest::OpenNc(out);
  nc_type type;
  size_t len = 0;
  ASSERT_EQ(NC_NOERR, nc_inq_att(ncid, NC_GLOBAL, "product_name", &type, &len));
  std::vector<char> name(len);
  nc_get_att_text(ncid, NC_GLOBAL, "product_name", name.data());
  EXPECT_EQ(tmp.file("link.nc") + std::string(1, '\0'), std::string(name.begin(), name.end()));
  int ngrps = 0;
  nc_inq_grps(ncid, &ngrps, nullptr);
  EXPECT_GT(ngrps, 0);
  nc_close(ncid);
  EXPECT_EQ(std::vector<std::string>{}, LeftoverTemps(tmp.path()));
}

// A write that fails (a file size limit, a full disk) is reported with its
// cause, exit status 1, no crash, the old OUTPUT kept and no temporary file.
TEST_F(CliSafetyTest, CreateWriteFailureNamesTheCause) {
  const std::string out = MakeSmallNc(tmp.file("out.nc"));
  const std::string before = bwtest::ReadFile(out);
  CliRun r =
      Cli(tmp, "create " + Examples() + "l2_ocean.cdl " + out, "trap '' XFSZ; ulimit -f 8; ");
  EXPECT_EQ(1, r.status);
  // The template's warnings come first; the failure is the last line.
  auto last_line = [](const std::string &err) {
    const size_t p = err.rfind('\n', err.size() < 2 ? 0 : err.size() - 2);
    return p == std::string::npos ? err : err.substr(p + 1);
  };
  EXPECT_EQ("brindlewick: " + out + ": File too large\n", last_line(r.err));
  EXPECT_TRUE(bwtest::ReadFile(out) == before);
  EXPECT_EQ(std::vector<std::string>{}, LeftoverTemps(tmp.path()));

  if (!RunOnFullDisk(
          tmp, 16,
          "cp \"$T/out.nc\" .\nhead -c 4096 /dev/zero > pad\nset +e\n"
          "\"$B\" create '" +
              Examples() +
              "l2_ocean.cdl' out.nc > /dev/null 2> \"$T/err\"\n"
              "echo $? > \"$T/status\"\ncmp -s out.nc \"$T/out.nc\" && echo same > \"$T/same\"\n"
              "ls -a > \"$T/ls\"\n"))
    GTEST_SKIP() << "no mount namespace for a full-disk run";
  EXPECT_EQ("1\n", bwtest::ReadFile(tmp.file("status")));
  EXPECT_EQ("brindlewick: out.nc: No space left on device\n",
            last_line(bwtest::ReadFile(tmp.file("err"))));
  EXPECT_EQ("same\n", bwtest::ReadFile(tmp.file("same")));
  EXPECT_EQ(".\n..\nout.nc\npad\n", bwtest::ReadFile(tmp.file("ls")));
}

std::string History(const std::string &path) {
  int ncid = bwtest::OpenNc(path);
  std::string h = bwtest::GetTextAtt(ncid, NC_GLOBAL, "history");
  nc_close(ncid);
  return h;
}

// By default stamp writes a new file and renames it over the old one (a new
// inode, the old permissions, a link still a link); --in-place changes the
// file itself. Both add to the history and leave no temporary file.
TEST_F(CliSafetyTest, StampReplacesTheFileOrChangesItInPlace) {
  struct Case {
    const char *flags;
    bool same_inode;
  } cases[] = {{"", false}, {"--in-place ", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string nc = MakeSmallNc(tmp.file("s.nc"));
    ASSERT_EQ(0, chmod(nc.c_str(), 0604));
    std::filesystem::remove(tmp.file("link.nc"));
    ASSERT_EQ(0, symlink(nc.c_str(), tmp.file("link.nc").c_str()));
    struct stat before {
    }, after{}, lst{};
    ASSERT_EQ(0, stat(nc.c_str(), &before));
    CliRun r =
        Cli(tmp, std::string("stamp ") + c.flags + "--history --doi 10.1/x " + tmp.file("link.nc"));
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, stat(nc.c_str(), &after));
    EXPECT_EQ(c.same_inode, before.st_ino == after.st_ino);
    EXPECT_EQ(0604u, after.st_mode & 07777);
    ASSERT_EQ(0, lstat(tmp.file("link.nc").c_str(), &lst));
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    const std::string h = History(nc);
    const std::string entry = std::string(": brindlewick stamp ") + c.flags +
                              "--history --doi 10.1/x " + tmp.file("link.nc") + "\nmade.";
    EXPECT_EQ(h.size() - entry.size(), h.find(entry)) << h;
    int ncid = bwtest::OpenNc(nc);
    EXPECT_EQ("10.1/x", bwtest::GetTextAtt(ncid, NC_GLOBAL, "identifier_product_doi"));
    int v[3] = {0, 0, 0};
    nc_get_var_int(ncid, 0, v);
    EXPECT_EQ(3, v[2]);
    nc_close(ncid);
    EXPECT_EQ(std::vector<std::string>{}, LeftoverTemps(tmp.path()));
  }
}

// A file stamp may not change is left as it was, with the reason named:
// read-only, held open for writing by another program, not netCDF.
TEST_F(CliSafetyTest, StampRefusalsNameTheCauseAndKeepTheFile) {
  const std::string ro = MakeSmallNc(tmp.file("ro.nc"));
  ASSERT_EQ(0, chmod(ro.c_str(), 0444));
  const std::string held = MakeSmallNc(tmp.file("held.nc"));
  const std::string text = bwtest::WriteFile(tmp.file("text.nc"), "not netCDF\n");
  // root may write anything: the read-only case runs as nobody then.
  std::string as_user;
  if (geteuid() == 0) {
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0777));
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  int holder = -1;
  ASSERT_EQ(NC_NOERR, nc_open(held.c_str(), NC_WRITE, &holder));
  struct Case {
    std::string file, flags, wrap, err;
  } cases[] = {
      {ro, "", as_user, "Permission denied"},
      {ro, "--in-place ", as_user, "Permission denied"},
      {held, "", "", "the file is locked by another process"},
      {held, "--history ", "", "the file is locked by another process"},
      {held, "--in-place ", "", "the file is locked by another process"},
      {text, "", "", "NetCDF: Unknown file format"},
      {text, "--history ", "", "NetCDF: Unknown file format"},
      {text, "--in-place ", "", "NetCDF: Unknown file format"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + " " + c.flags);
    const std::string before = bwtest::ReadFile(c.file);
    CliRun r = Cli(tmp, "stamp " + c.flags + c.file, c.wrap);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: " + c.file + ": " + c.err + "\n", r.err);
    EXPECT_TRUE(bwtest::ReadFile(c.file) == before);
    EXPECT_EQ(std::vector<std::string>{}, LeftoverTemps(tmp.path()));
  }
  nc_close(holder);
}

// A failed write of the stamped copy (a size limit, a full disk) leaves the
// original untouched and names the cause.
TEST_F(CliSafetyTest, StampWriteFailureKeepsTheOriginal) {
  const std::string nc = tmp.file("s.nc");
  ASSERT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o '" + nc + "' '" + Examples() +
                                  "l2_ocean.cdl'"));
  const std::string before = bwtest::ReadFile(nc);
  const std::string limit = std::to_string(before.size() / 1024) + "; ";
  for (const char *flags : {"", "--history "}) {
    SCOPED_TRACE(flags);
    CliRun r = Cli(tmp, std::string("stamp ") + flags + nc, "trap '' XFSZ; ulimit -f " + limit);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("brindlewick: " + nc + ": ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("File too large")) << r.err;
    EXPECT_TRUE(bwtest::ReadFile(nc) == before);
    EXPECT_EQ(std::vector<std::string>{}, LeftoverTemps(tmp.path()));
  }
  const int kib = static_cast<int>(before.size() / 1024) + 8;
  if (!RunOnFullDisk(tmp, kib,
                     "cp \"$T/s.nc\" .\nset +e\n\"$B\" stamp --history s.nc 2> \"$T/err\"\n"
                     "echo $? > \"$T/status\"\ncmp -s s.nc \"$T/s.nc\" && echo same > \"$T/same\"\n"
                     "ls -a > \"$T/ls\"\n"))
    GTEST_SKIP() << "no mount namespace for a full-disk run";
  EXPECT_EQ("1\n", bwtest::ReadFile(tmp.file("status")));
  EXPECT_EQ("brindlewick: s.nc: copy: No space left on device\n",
            bwtest::ReadFile(tmp.file("err")));
  EXPECT_EQ("same\n", bwtest::ReadFile(tmp.file("same")));
  EXPECT_EQ(".\n..\ns.nc\n", bwtest::ReadFile(tmp.file("ls")));
}

// Interrupted by SIGTERM, SIGINT or SIGHUP while it builds the file, create
// removes its temporary file and leaves an existing OUTPUT as it was.
TEST_F(CliSafetyTest, InterruptedCreateRemovesItsTemporaryFile) {
  std::string cdl = "netcdf x {\ndimensions:\n\ta = 2 ;\n\ngroup: g {\n  variables:\n";
  for (int i = 0; i < 6000; i++) cdl += "\tint v" + std::to_string(i) + "(a) ;\n";
  const std::string tpl = bwtest::WriteFile(tmp.file("many.cdl"), cdl + "} // group g\n}\n");
  for (const char *sig : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(sig);
    const std::string out = MakeSmallNc(tmp.file("out.nc"));
    const std::string before = bwtest::ReadFile(out);
    // The signal comes once the temporary file exists; a program started in
    // the background by sh would ignore SIGINT.
    const std::string script = std::string("env --default-signal=INT '") + BRINDLEWICK_CLI +
                               "' create '" + tpl + "' '" + out +
                               "' > /dev/null 2>&1 & pid=$!; n=0; while [ -z \"$(ls -A '" +
                               tmp.path() + "' | grep '^\\.out\\.nc\\.')\" ] && " +
                               "[ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done; kill -" + sig +
                               " $pid; wait $pid; echo $?";
    std::string status;
    bwtest::RunCommand(script, &status);
    EXPECT_NE("0\n", status);
    EXPECT_TRUE(bwtest::ReadFile(out) == before);
    EXPECT_EQ(std::vector<std::string>{}, LeftoverTemps(tmp.path()));
  }
}

// On a read-only filesystem every writer names it, and nothing changes.
TEST_F(CliSafetyTest, ReadOnlyFileSystemIsNamed) {
  const std::string ro = tmp.file("ro");
  std::filesystem::create_directory(ro);
  const std::string nc = MakeSmallNc(ro + "/a.nc");
  const std::string before = bwtest::ReadFile(nc);
  const std::string b = std::string("'") + BRINDLEWICK_CLI + "' ";
  const std::string script =
      "mount --bind '" + ro + "' '" + ro + "' && mount -o remount,bind,ro '" + ro +
      "' || exit 3\n" + b + "stamp '" + nc + "' 2> '" + tmp.file("e1") + "'\n" + b +
      "stamp --in-place '" + nc + "' 2> '" + tmp.file("e2") + "'\n" + b + "create '" + Examples() +
      "l2_ocean.cdl' '" + nc + "' > /dev/null 2> '" + tmp.file("e3") + "'\nexit 0\n";
  bwtest::WriteFile(tmp.file("ro.sh"), script);
  if (bwtest::RunCommand("unshare -rm true 2>/dev/null") != 0 ||
      bwtest::RunCommand("unshare -rm sh '" + tmp.file("ro.sh") + "'") != 0)
    GTEST_SKIP() << "no mount namespace for a read-only mount";
  const std::string line = "brindlewick: " + nc + ": Read-only file system\n";
  EXPECT_EQ(line, bwtest::ReadFile(tmp.file("e1")));
  EXPECT_EQ(line, bwtest::ReadFile(tmp.file("e2")));
  const std::string e3 = bwtest::ReadFile(tmp.file("e3"));
  EXPECT_EQ(line, e3.substr(e3.rfind('\n', e3.size() - 2) + 1));
  EXPECT_TRUE(bwtest::ReadFile(nc) == before);
}

}  // namespace
