#include "temp_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace bwcli {
namespace {

constexpr int kSlots = 8;
char g_name[kSlots][NAME_MAX + 1];
int g_dirfd[kSlots];
std::atomic<bool> g_used[kSlots];

// The action each handled signal had before, restored when it arrives.
struct sigaction g_previous[NSIG];

extern "C" void remove_temps_at_exit() { remove_temps(); }

extern "C" void remove_temps_on_signal(int sig, siginfo_t *info, void *) {
  const int saved = errno;
  remove_temps();
  sigaction(sig, &g_previous[sig], nullptr);
  // A fault raised by the kernel (a crash) comes again when the handler
  // returns, now to the previous action; a signal sent by someone is sent
  // again here and taken when the handler returns.
  const bool fault = info != nullptr && info->si_code > 0 &&
                     (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                      sig == SIGTRAP || sig == SIGSYS);
  if (!fault) raise(sig);
  errno = saved;
}

// Signals whose default action is to end the process (with or without a
// core dump); the real-time signals come on top.
bool ends_by_default(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return sig < SIGRTMIN ? sig < 32 : sig <= SIGRTMAX;
  }
}

}  // namespace

void install_temp_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(remove_temps_at_exit);
  for (int sig = 1; sig < NSIG; sig++) {
    if (!ends_by_default(sig)) continue;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    g_previous[sig] = old;
    struct sigaction sa {};
    sa.sa_sigaction = remove_temps_on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigfillset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

int register_temp(int dirfd, const std::string &name) {
  if (name.size() > NAME_MAX) fail(1, name + ": " + cause(ENAMETOOLONG));
  for (int i = 0; i < kSlots; i++) {
    if (g_used[i].load()) continue;
    std::memcpy(g_name[i], name.c_str(), name.size() + 1);
    g_dirfd[i] = dirfd;
    g_used[i].store(true);
    return i;
  }
  fail(1, "too many temporary outputs at once");
}

void unregister_temp(int slot) {
  if (slot >= 0) g_used[slot].store(false);
}

void remove_temps() {
  for (int i = 0; i < kSlots; i++)
    if (g_used[i].exchange(false)) unlinkat(g_dirfd[i], g_name[i], 0);
}

bool is_temp_name_of(const std::string &name, const std::string &base) {
  const size_t n = base.size();
  if (name.size() != n + 12 || name[0] != '.' || name.compare(1, n, base) != 0 ||
      name[n + 1] != '.' || name.compare(n + 8, 4, ".tmp") != 0)
    return false;
  for (size_t i = n + 2; i < n + 8; i++) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void remove_stale_temps(int dirfd, const std::string &base) {
  const int scan = dup(dirfd);
  if (scan < 0) return;
  DIR *dir = fdopendir(scan);
  if (dir == nullptr) {
    close(scan);
    return;
  }
  rewinddir(dir);
  while (const dirent *e = readdir(dir)) {
    if (!is_temp_name_of(e->d_name, base)) continue;
    const int fd = openat(dirfd, e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    struct stat held {
    }, now{};
    // Removed only while we hold its lock, and only if the name still
    // stands for the file we locked.
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && fcntl(fd, F_OFD_SETLK, &fl) == 0 &&
        fstatat(dirfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino)
      unlinkat(dirfd, e->d_name, 0);
    close(fd);
  }
  closedir(dir);
}

}  // namespace bwcli
