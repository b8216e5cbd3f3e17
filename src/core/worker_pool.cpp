#include "worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bw {

namespace {

thread_local bool pool_thread = false;

class Pool {
 public:
  Pool() : pid_(getpid()) {}
  // Only ever destroyed in the process that started it.
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_) t.join();
  }
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  pid_t pid() const { return pid_; }

  void submit(std::function<void()> task, int workers) {
    {
      std::lock_guard<std::mutex> lock(m_);
      while (static_cast<int>(threads_.size()) < workers) threads_.emplace_back([this] { work(); });
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    pool_thread = true;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const pid_t pid_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

std::mutex &the_pool_mutex() {
  static std::mutex m;
  return m;
}

void lock_pool_for_fork() { the_pool_mutex().lock(); }
void unlock_pool_after_fork() { the_pool_mutex().unlock(); }

std::mutex &pool_mutex() { return the_pool_mutex(); }

// The pool of this process, and the pools a forked child found (under
// pool_mutex). At namespace scope rather than in current_pool, so that no
// first use runs a one-time initialisation a fork could catch half done
// (a child would wait for it forever).
Pool *pool = nullptr;
std::vector<Pool *> *set_aside = nullptr;

// At exit the pool of this process is stopped and its workers joined; a
// forked child's copy of its parent's pool is left alone (its threads do
// not exist here: neither joining nor destroying them is possible).
struct Owner {
  ~Owner() {
    if (pool != nullptr && pool->pid() == getpid()) delete pool;
  }
} owner;

// The pool of this process. A forked child finds its parent's pool, whose
// workers did not come along: that one is set aside (kept reachable, never
// used again) and a new one started.
Pool &current_pool() {
  std::lock_guard<std::mutex> lock(pool_mutex());
  if (pool != nullptr && pool->pid() != getpid()) {
    if (set_aside == nullptr) set_aside = new std::vector<Pool *>;
    set_aside->push_back(pool);
    pool = nullptr;
  }
  if (pool == nullptr) pool = new Pool;
  return *pool;
}

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

void register_pool_fork_handlers() {
  static const bool registered =
      pthread_atfork(lock_pool_for_fork, unlock_pool_after_fork, unlock_pool_after_fork) == 0;
  (void)registered;
}

namespace {

// As the library is loaded, while one thread runs (a fork during a first
// registration on another thread would find it half done).
const bool pool_fork_handlers_registered = (register_pool_fork_handlers(), true);

}  // namespace

bool on_pool_thread() { return pool_thread; }

int default_threads() {
  const char *text = std::getenv("BRINDLEWICK_THREADS");
  if (text != nullptr && *text != '\0') {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end == '\0' && v >= 1 && v <= kMaxThreads) return static_cast<int>(v);
  }
  const int cores = available_cores();
  return cores < 8 ? cores : 8;
}

namespace {

// Hands out pieces [k * step, (k + 1) * step) of [0, n) by a shared
// counter, on the caller and up to helpers pool workers, and returns when
// every piece is done. A helper that starts after every piece was taken
// returns at once; body is only touched while a piece is in hand, before
// the wait ends.
void run_pieces(size_t n, size_t step, int helpers,
                const std::function<void(size_t, size_t)> &body) {
  const size_t pieces = (n + step - 1) / step;
  struct Shared {
    std::atomic<size_t> next{0}, done{0};
    std::mutex m;
    std::condition_variable cv;
  };
  auto shared = std::make_shared<Shared>();
  auto run = [shared, step, n, pieces, &body] {
    for (;;) {
      const size_t k = shared->next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces) return;
      const size_t begin = k * step, end = std::min(n, begin + step);
      body(begin, end);
      if (shared->done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
        std::lock_guard<std::mutex> lock(shared->m);
        shared->cv.notify_all();
      }
    }
  };
  for (int h = 0; h < helpers; h++) pool_submit(run, helpers);
  run();
  if (shared->done.load(std::memory_order_acquire) == pieces) return;
  std::unique_lock<std::mutex> lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->done.load(std::memory_order_acquire) == pieces; });
}

}  // namespace

void parallel_for(size_t n, int threads, size_t min_slice,
                  const std::function<void(size_t, size_t)> &body) {
  if (min_slice == 0) min_slice = 1;
  size_t slices = threads > 1 ? static_cast<size_t>(threads) * 4 : 1;
  slices = std::min(slices, (n + min_slice - 1) / min_slice);
  if (slices <= 1) {
    if (n > 0) body(0, n);
    return;
  }
  const int helpers = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), slices)) - 1;
  run_pieces(n, (n + slices - 1) / slices, helpers, body);
}

void parallel_pieces(size_t n, int threads, size_t min_share, size_t piece,
                     const std::function<void(size_t, size_t)> &body) {
  if (min_share == 0) min_share = 1;
  if (piece == 0) piece = 1;
  const size_t shares = std::min<size_t>(threads > 1 ? static_cast<size_t>(threads) : 1,
                                         (n + min_share - 1) / min_share);
  if (shares <= 1) {
    if (n > 0) body(0, n);
    return;
  }
  // At least a few pieces per thread, so that a thread that starts late or
  // loses its core for a while leaves its share to the others.
  piece = std::min(piece, (n + 4 * shares - 1) / (4 * shares));
  run_pieces(n, std::max<size_t>(piece, 1), static_cast<int>(shares) - 1, body);
}

void pool_submit(std::function<void()> task, int workers) {
  if (workers > kMaxThreads - 1) workers = kMaxThreads - 1;
  current_pool().submit(std::move(task), workers);
}

}  // namespace bw
