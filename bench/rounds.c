/* Runs several commands round by round, interleaved, and prints each run's
 * wall time: one line per round, "ROUND NAME SECONDS" for every command.
 * Each round runs the commands in turn (the order reversed every other
 * round, so drift in the machine's load falls on every side alike), each
 * with standard input from its own file and standard output to /dev/null.
 * One unmeasured round first warms the page cache. Pin the runner with
 * taskset to pin every command to the same cores. A fourth column gives the
 * run's peak resident memory in KiB. A command that fails ends the runner
 * with its name, its status and the command line.
 * Usage: bw_rounds ROUNDS NAME STDIN CMD [ARG ...] [:: NAME STDIN CMD ...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  const char *name, *in;
  char **argv;
} job_t;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double run(const job_t *j, long *rss_kib) {
  double t0 = now();
  pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid == 0) {
    int in = open(j->in, O_RDONLY), out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    execvp(j->argv[0], j->argv);
    perror(j->argv[0]);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) exit(1);
  double t = now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bw_rounds: %s failed (%s %d) with standard input %s:", j->name,
            WIFEXITED(status) ? "status" : "signal",
            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), j->in);
    for (char **a = j->argv; *a; a++) fprintf(stderr, " %s", *a);
    fprintf(stderr, "\n");
    exit(1);
  }
  if (rss_kib) *rss_kib = ru.ru_maxrss;
  return t;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s ROUNDS NAME STDIN CMD [ARG ...] [:: NAME STDIN CMD ...]\n", argv[0]);
    return 2;
  }
  int rounds = atoi(argv[1]);
  job_t jobs[32];
  int n = 0;
  for (int i = 2; i < argc && n < 32;) {
    if (i + 2 >= argc) return 2;
    jobs[n].name = argv[i];
    jobs[n].in = argv[i + 1];
    jobs[n].argv = argv + i + 2;
    int k = i + 2;
    while (k < argc && strcmp(argv[k], "::") != 0) k++;
    if (k < argc) argv[k] = NULL;
    n++;
    i = k + 1;
  }
  for (int j = 0; j < n; j++) run(&jobs[j], NULL);
  for (int r = 1; r <= rounds; r++)
    for (int k = 0; k < n; k++) {
      const job_t *j = &jobs[r % 2 ? k : n - 1 - k];
      long rss = 0;
      double t = run(j, &rss);
      printf("%d %s %.6f %ld\n", r, j->name, t, rss);
      fflush(stdout);
    }
  return 0;
}
