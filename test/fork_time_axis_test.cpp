// A fork while another thread is inside udunits (reading the unit database
// the first time a time axis is read) waits for it, and the child reads time
// axes at once. The database is served through a FIFO, so that the reading
// thread is held inside udunits for as long as the test wants. A program of
// its own: the database must not have been read in this process before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "factories.h"
#include "grid_sample.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::TempDirTest;

const char kUnits[] = "/usr/share/xml/udunits";

// A 4 x 8 float grid with a time axis of two days, both steps holding the
// cell numbers (0 at the south-west corner).
void write_timed_grid(const std::string &path) {
  bwtest::GridLayout layout = bwtest::FourByEight();
  layout.lat_name = "lat";
  layout.lon_name = "lon";
  layout.lat_values = bwtest::Range(-67.5, 45, 4);
  layout.lon_values = bwtest::Range(-157.5, 45, 8);
  layout.three_dims = true;
  layout.define = bwtest::DaysAxis(0, 1);
  bwtest::MakeGrid(path, layout);
}

// Opens path at a date of its time axis and samples one cell; true when it
// holds what was written.
bool sample_at_date(const std::string &path) {
  bw_grid_options opt{};
  opt.time = "2000-01-01";
  bw_grid *g = nullptr;
  const double lat = -67.5, lon = -157.5;
  double value = -1;
  const bool ok = bw_grid_open(path.c_str(), &opt, &g) == 0 &&
                  bw_grid_sample(g, BW_NEAREST, 1, &lat, &lon, &value, nullptr) == 0 && value == 0;
  bw_grid_close(g);
  return ok;
}

class ForkTimeAxisTest : public TempDirTest {};

TEST_F(ForkTimeAxisTest, ForkWaitsForAThreadInsideUdunits) {
  const std::string grid = tmp.file("timed.nc"), dir = tmp.file("units");
  write_timed_grid(grid);
  // The database's own file is a FIFO beside links to the files it imports.
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  const std::string fifo = dir + "/udunits2.xml";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const char *part : {"prefixes", "base", "derived", "accepted", "common"}) {
    const std::string name = std::string("/udunits2-") + part + ".xml";
    ASSERT_EQ(0, symlink((kUnits + name).c_str(), (dir + name).c_str())) << name;
  }
  const std::string database = bwtest::ReadFile(std::string(kUnits) + "/udunits2.xml");
  ASSERT_FALSE(database.empty());
  ASSERT_EQ(0, setenv("UDUNITS2_XML_PATH", fifo.c_str(), 1));

  // The reader opens the FIFO inside udunits; the feeder's open returns
  // once it has, and the database follows a while after the fork began.
  std::atomic<bool> inside{false};
  bool parent_ok = false;
  std::thread reader([&] { parent_ok = sample_at_date(grid); });
  std::thread feeder([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t done = 0;
    while (fd >= 0 && done < database.size()) {
      const ssize_t n = write(fd, database.data() + done, database.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(sample_at_date(grid) ? 0 : 1);
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 1000 && !exited; i++) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  feeder.join();
  reader.join();
  EXPECT_TRUE(exited) << "the child waited for a lock the reading thread held";
  EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(parent_ok);
}

}  // namespace
