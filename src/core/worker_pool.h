/* A small process-wide pool of worker threads for the chunk reader's
 * decompression. Internal: not installed, not exported. */
#ifndef BRINDLEWICK_WORKER_POOL_H
#define BRINDLEWICK_WORKER_POOL_H

#include <stddef.h>

#include <functional>

namespace bw {

/* The number of threads a read uses: BRINDLEWICK_THREADS when it holds a
 * whole number from 1 to kMaxThreads, otherwise the cores this process may
 * run on, at most 8. 1 keeps all work on the calling thread. */
constexpr int kMaxThreads = 64;
int default_threads();

/* Runs task on one of the pool's workers, started on first use (at least
 * workers of them; never more than kMaxThreads - 1). The pool survives fork:
 * a child process gets fresh workers. Never blocks on the task. */
void pool_submit(std::function<void()> task, int workers);

/* Makes fork() wait until no thread is starting pool work and leaves the
 * pool's lock free in both processes (pthread_atfork, once, as the library
 * is loaded). A module whose own handlers must run before the pool's at a
 * fork calls this before registering them. */
void register_pool_fork_handlers();

/* True on the pool's worker threads, which live until the process ends. */
bool on_pool_thread();

/* Runs body(begin, end) over slices of [0, n) of at least min_slice items,
 * on up to threads threads (the calling thread among them), and returns when
 * every slice is done. Slices are disjoint; body must be safe to run on
 * several threads at once. */
void parallel_for(size_t n, int threads, size_t min_slice,
                  const std::function<void(size_t begin, size_t end)> &body);

/* As parallel_for, but on as many threads (at most threads) as give each a
 * share of at least min_share items, the work handed out in pieces of at
 * most piece items (fewer when that leaves each thread fewer than four),
 * taken by whichever thread is free: for work whose cost per item varies,
 * or whose threads may start late. */
void parallel_pieces(size_t n, int threads, size_t min_share, size_t piece,
                     const std::function<void(size_t begin, size_t end)> &body);

}  // namespace bw

#endif
