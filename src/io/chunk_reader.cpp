#include "chunk_reader.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "chunks.h"
#include "layout.h"
#include "stream.h"
#include "worker_pool.h"

namespace bw {

namespace {

std::atomic<size_t> total_read{0}, total_unwritten{0}, total_fallbacks{0}, total_streamed{0};
thread_local std::string failure_text;
// The threads of this thread's reads whose options give none (0: default).
thread_local int read_threads = 0;

std::mutex &the_nc_mutex() {
  static std::mutex m;
  return m;
}

// Every thread's scratch is also listed here, so that it stays reachable
// from a global in a forked child, where the threads of the parent's pool
// (and the thread-local pointers to their scratch) do not exist.
std::mutex &scratch_mutex() {
  static std::mutex m;
  return m;
}

// At a fork no thread is inside netCDF or HDF5, nor listing its scratch:
// the forking thread takes both locks first and both processes let go.
void lock_for_fork() {
  the_nc_mutex().lock();
  scratch_mutex().lock();
}

void unlock_after_fork() {
  scratch_mutex().unlock();
  the_nc_mutex().unlock();
}

bool register_fork_handlers() {
  // The pool's handlers first: these run before them at a fork, so that a
  // thread holding the netCDF lock may still start pool work meanwhile.
  register_pool_fork_handlers();
  return pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0;
}

// Registered as the library is loaded, while one thread runs: a fork during
// a first use on another thread must not find a registration half done.
const bool fork_handlers_registered = register_fork_handlers();

std::vector<Scratch *> &scratch_list() {
  static std::vector<Scratch *> *list = new std::vector<Scratch *>;
  return *list;
}

Scratch *listed_scratch() {
  Scratch *s = new Scratch;
  std::lock_guard<std::mutex> lock(scratch_mutex());
  scratch_list().push_back(s);
  return s;
}

// A calling thread's scratch goes when the thread ends.
struct ScratchHolder {
  Scratch *s = nullptr;
  ~ScratchHolder() {
    if (s == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(scratch_mutex());
      auto &list = scratch_list();
      list.erase(std::remove(list.begin(), list.end(), s), list.end());
    }
    delete s;
  }
};

Scratch &thread_scratch() {
  if (on_pool_thread()) {
    // Workers live as long as the process: a plain pointer, with no
    // clean-up registered for a thread that a forked child will not have.
    thread_local Scratch *worker = nullptr;
    if (worker == nullptr) worker = listed_scratch();
    return *worker;
  }
  thread_local ScratchHolder holder;
  if (holder.s == nullptr) holder.s = listed_scratch();
  return *holder.s;
}

int get_vara(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
             void *out) {
  switch (memtype) {
    case NC_BYTE:
      return nc_get_vara_schar(ncid, varid, start, count, static_cast<signed char *>(out));
    case NC_CHAR:
      return nc_get_vara_text(ncid, varid, start, count, static_cast<char *>(out));
    case NC_UBYTE:
      return nc_get_vara_uchar(ncid, varid, start, count, static_cast<unsigned char *>(out));
    case NC_SHORT:
      return nc_get_vara_short(ncid, varid, start, count, static_cast<short *>(out));
    case NC_USHORT:
      return nc_get_vara_ushort(ncid, varid, start, count, static_cast<unsigned short *>(out));
    case NC_INT:
      return nc_get_vara_int(ncid, varid, start, count, static_cast<int *>(out));
    case NC_UINT:
      return nc_get_vara_uint(ncid, varid, start, count, static_cast<unsigned int *>(out));
    case NC_INT64:
      return nc_get_vara_longlong(ncid, varid, start, count, static_cast<long long *>(out));
    case NC_UINT64:
      return nc_get_vara_ulonglong(ncid, varid, start, count,
                                   static_cast<unsigned long long *>(out));
    case NC_FLOAT:
      return nc_get_vara_float(ncid, varid, start, count, static_cast<float *>(out));
    case NC_DOUBLE:
      return nc_get_vara_double(ncid, varid, start, count, static_cast<double *>(out));
    default:
      return NC_EBADTYPE;
  }
}

// The chunks of one read waiting for a thread, the bytes they hold, and
// the first step that did not end in kDone.
struct Job {
  const Request *request = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Chunk>> queue;
  // Chunks decoded, kept for the next ones read: their buffers are used
  // again rather than fresh memory faulted in for every chunk.
  std::vector<std::unique_ptr<Chunk>> spare;
  size_t in_flight = 0;  // chunks queued or being decoded
  Step outcome = Step::kDone;
  std::string why;

  void record(Step step, std::string *text) {
    std::lock_guard<std::mutex> lock(m);
    if (outcome != Step::kDone || step == Step::kDone) return;
    outcome = step;
    why.swap(*text);
  }
  // A chunk to read into: a spare one when there is one.
  std::unique_ptr<Chunk> take() {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!spare.empty()) {
        std::unique_ptr<Chunk> c = std::move(spare.back());
        spare.pop_back();
        c->written = false;
        c->mask = 0;
        return c;
      }
    }
    return std::make_unique<Chunk>();
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(m);
    return outcome != Step::kDone;
  }

  // Decodes one queued chunk, if any. Returns false when none was queued.
  bool run_one() {
    std::unique_ptr<Chunk> c;
    {
      std::lock_guard<std::mutex> lock(m);
      if (queue.empty()) return false;
      c = std::move(queue.front());
      queue.pop_front();
    }
    if (!stopped()) {
      std::string text;
      record(decode_chunk(*request, *c, &thread_scratch(), &text), &text);
    }
    {
      std::lock_guard<std::mutex> lock(m);
      spare.push_back(std::move(c));
      in_flight--;
    }
    cv.notify_all();
    return true;
  }

  // Waits for room for one more chunk, decoding meanwhile; false when the
  // read has stopped.
  bool wait_for_room(size_t max_in_flight) {
    std::unique_lock<std::mutex> lock(m);
    while (in_flight >= max_in_flight && outcome == Step::kDone) {
      if (!queue.empty()) {
        lock.unlock();
        run_one();
        lock.lock();
      } else {
        cv.wait(lock);
      }
    }
    return outcome == Step::kDone;
  }

  void finish() {
    while (run_one()) {
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return in_flight == 0; });
  }
};

// Reads every chunk under the request and places it, the chunks inflated
// on up to threads threads with at most budget bytes in flight.
Step read_direct(const Request &r, int threads, size_t budget, size_t stream_from, ReadStats *stats,
                 std::string *why) {
  const Layout &l = *r.layout;
  // A chunk in flight holds its stored bytes and, while decoded, a buffer
  // of its full size. A chunk that alone exceeds the budget is streamed,
  // unless it is smaller than the pieces it would be streamed in.
  const size_t cost = 2 * l.chunk_bytes + 1024;
  if (cost > budget && l.chunk_bytes >= stream_from) return read_streamed(r, stats, why);
  const size_t max_in_flight = std::max<size_t>(1, budget / cost);
  // One chunk is decoded where it is read: handing it over costs more than
  // it gives. More chunks keep up to threads - 1 workers busy besides.
  ChunkWalk walk(r);
  const int workers =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), walk.chunks())) - 1;
  auto job = std::make_shared<Job>();
  job->request = &r;
  // Read on one thread, the same chunk serves every read; else the chunks
  // the workers are done with.
  std::unique_ptr<Chunk> c;
  for (;;) {
    if (!c) c = job->take();
    if (!walk.next(c->origin)) break;
    if (workers > 0 && !job->wait_for_room(max_in_flight)) break;
    std::string text;
    Step step = read_stored_chunk(l, c.get(), &text);
    if (step == Step::kDone) (c->written ? stats->chunks_read : stats->chunks_unwritten)++;
    if (step == Step::kDone && workers == 0) step = decode_chunk(r, *c, &thread_scratch(), &text);
    if (step != Step::kDone) {
      job->record(step, &text);
      break;
    }
    if (workers == 0) continue;
    size_t queued;
    {
      std::lock_guard<std::mutex> lock(job->m);
      job->queue.push_back(std::move(c));
      job->in_flight++;
      queued = job->queue.size();
    }
    pool_submit([job] { job->run_one(); }, workers);
    // Reading runs well ahead of the workers: lend them a hand. Not sooner:
    // while this thread inflates a chunk, no more are read, and workers
    // that empty a short queue wait idle.
    if (queued > 2 * static_cast<size_t>(workers)) job->run_one();
  }
  job->finish();
  why->swap(job->why);
  return job->outcome;
}

void add_stats(const ReadStats &mine, ReadStats *stats) {
  total_read += mine.chunks_read;
  total_unwritten += mine.chunks_unwritten;
  total_fallbacks += mine.fallbacks;
  total_streamed += mine.chunks_streamed;
  if (stats == nullptr) return;
  stats->chunks_streamed += mine.chunks_streamed;
  stats->chunks_read += mine.chunks_read;
  stats->chunks_unwritten += mine.chunks_unwritten;
  stats->fallbacks += mine.fallbacks;
}

}  // namespace

ScopedReadThreads::ScopedReadThreads(int threads) : before_(read_threads) {
  read_threads = std::max(0, std::min(threads, kMaxThreads));
}

ScopedReadThreads::~ScopedReadThreads() { read_threads = before_; }

std::mutex &nc_mutex() { return the_nc_mutex(); }

std::string last_read_error() { return failure_text; }

struct Reader::State {
  int ncid = -1, varid = -1;
  nc_type memtype = NC_NAT;
  int status = NC_NOERR;  // of finding the memory type
  bool direct = false;
  Layout layout;
};

Reader::Reader(int ncid, int varid, nc_type memtype) : s_(new State) {
  s_->ncid = ncid;
  s_->varid = varid;
  std::lock_guard<std::mutex> lock(nc_mutex());
  QuietHdf5 quiet;
  if (memtype == NC_NAT) s_->status = nc_inq_vartype(ncid, varid, &memtype);
  s_->memtype = memtype;
  if (s_->status == NC_NOERR) s_->direct = find_layout(ncid, varid, memtype, &s_->layout);
  if (!s_->direct) {
    s_->layout.dset.reset();
    s_->layout.file.reset();
  }
}

Reader::~Reader() {
  std::lock_guard<std::mutex> lock(nc_mutex());
  QuietHdf5 quiet;
  s_->layout.dset.reset();
  s_->layout.file.reset();
}

int Reader::read(const size_t *start, const size_t *count, void *out, const ReadOptions &options,
                 ReadStats *stats) {
  failure_text.clear();
  if (s_->status != NC_NOERR) return s_->status;
  ReadStats mine;
  Step step = Step::kToNetcdf;
  Request request;
  if (s_->direct && start != nullptr && count != nullptr && out != nullptr &&
      set_request(s_->layout, start, count, static_cast<unsigned char *>(out), &request)) {
    const int threads = options.threads > 0 ? std::min(options.threads, kMaxThreads)
                        : read_threads > 0  ? read_threads
                                            : default_threads();
    std::string why;
    step = read_direct(request, threads, options.budget > 0 ? options.budget : kDefaultReadBudget,
                       options.stream_from > 0 ? options.stream_from : kDefaultStreamFrom, &mine,
                       &why);
    if (step == Step::kFailed) failure_text.swap(why);
  }
  int status = NC_NOERR;
  if (step == Step::kFailed) {
    status = NC_EHDFERR;
  } else if (step == Step::kToNetcdf) {
    std::lock_guard<std::mutex> lock(nc_mutex());
    QuietHdf5 quiet;
    mine.fallbacks++;
    status = get_vara(s_->ncid, s_->varid, start, count, s_->memtype, out);
  }
  add_stats(mine, stats);
  return status;
}

int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out, const ReadOptions &options, ReadStats *stats) {
  Reader reader(ncid, varid, memtype);
  return reader.read(start, count, out, options, stats);
}

int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out) {
  return read_hyperslab(ncid, varid, start, count, memtype, out, ReadOptions{}, nullptr);
}

ReadStats reader_totals() {
  ReadStats s;
  s.chunks_read = total_read;
  s.chunks_unwritten = total_unwritten;
  s.fallbacks = total_fallbacks;
  s.chunks_streamed = total_streamed;
  return s;
}

}  // namespace bw
