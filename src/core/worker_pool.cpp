#include "worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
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

void parallel_for(size_t n, int threads, size_t min_slice,
                  const std::function<void(size_t, size_t)> &body) {
  if (min_slice == 0) min_slice = 1;
  size_t slices = threads > 1 ? static_cast<size_t>(threads) * 4 : 1;
  slices = std::min(slices, (n + min_slice - 1) / min_slice);
  if (slices <= 1) {
    if (n > 0) body(0, n);
    return;
  }
  // Slices are handed out by a shared counter; the caller takes them too
  // and then waits for the ones still running elsewhere.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    size_t next = 0, done = 0;
  };
  auto shared = std::make_shared<Shared>();
  const size_t step = (n + slices - 1) / slices;
  auto run = [shared, step, n, slices, &body] {
    for (;;) {
      size_t k;
      {
        std::lock_guard<std::mutex> lock(shared->m);
        if (shared->next == slices) return;
        k = shared->next++;
      }
      const size_t begin = std::min(n, k * step), end = std::min(n, begin + step);
      if (begin < end) body(begin, end);
      {
        std::lock_guard<std::mutex> lock(shared->m);
        shared->done++;
      }
      shared->cv.notify_all();
    }
  };
  const int helpers = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), slices)) - 1;
  // A helper that starts after every slice was taken returns at once; body
  // is only touched while a slice is in hand, before the wait below ends.
  for (int h = 0; h < helpers; h++) pool_submit(run, helpers);
  run();
  std::unique_lock<std::mutex> lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->done == slices; });
}

void pool_submit(std::function<void()> task, int workers) {
  if (workers > kMaxThreads - 1) workers = kMaxThreads - 1;
  current_pool().submit(std::move(task), workers);
}

}  // namespace bw
