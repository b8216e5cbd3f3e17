/* Runs one command several times and prints the median wall time in seconds
 * and the median peak resident memory in KiB of the runs, as
 * "<seconds> <kib>". The command's standard output goes to /dev/null (or to
 * the file given with -o), its standard error stays. One extra run before
 * the measured ones warms the page cache and is not counted.
 * Usage: bw_timeit [-o FILE] REPEATS -- COMMAND [ARG ...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/* Runs the command once; returns its wall time and stores its peak RSS. */
static double run_once(char **cmd, const char *out, double *rss_kib) {
  double t0 = now();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid == 0) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) {
      perror(out);
      _exit(127);
    }
    close(fd);
    execvp(cmd[0], cmd);
    perror(cmd[0]);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) {
    perror("wait4");
    exit(1);
  }
  double t = now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bw_timeit: %s failed (status %d)\n", cmd[0], status);
    exit(1);
  }
  *rss_kib = (double)ru.ru_maxrss;
  return t;
}

int main(int argc, char **argv) {
  const char *out = "/dev/null";
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-o") == 0) {
    out = argv[i + 1];
    i += 2;
  }
  if (i + 2 >= argc || strcmp(argv[i + 1], "--") != 0) {
    fprintf(stderr, "usage: %s [-o FILE] REPEATS -- COMMAND [ARG ...]\n", argv[0]);
    return 2;
  }
  int reps = atoi(argv[i]);
  if (reps < 1) reps = 1;
  char **cmd = argv + i + 2;
  double *times = malloc(sizeof(double) * (size_t)reps);
  double *rss = malloc(sizeof(double) * (size_t)reps);
  if (times == NULL || rss == NULL) return 1;
  double ignored;
  run_once(cmd, out, &ignored);
  for (int r = 0; r < reps; r++) times[r] = run_once(cmd, out, &rss[r]);
  printf("%.6f %.0f\n", median(times, reps), median(rss, reps));
  free(times);
  free(rss);
  return 0;
}
