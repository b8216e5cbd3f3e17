// The record pipelines of grid value. Segments of the input are parsed,
// answered and formatted on worker threads and written in input order.
// With the whole grid held, each segment is answered on its own; otherwise
// the records of a large block of segments are answered together, in the
// order of the chunks they fall in, and go back to their segments.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "grid_value_stream.h"

namespace bwcli {
namespace {

// Worker threads taking tasks in the order given.
class Workers {
 public:
  explicit Workers(int n) {
    for (int k = 0; k < n; k++) threads_.emplace_back([this] { work(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(m_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(m_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// A segment on its way through the workers; done once its task ran.
struct Job {
  std::unique_ptr<Segment> seg;
  bool done = false;
};

class Pipeline {
 public:
  Pipeline(const ValueOptions &o, const RecordPlan &p, BatchSampler &s, const ValueWriter &w,
           Output &out, bool binary)
      : o_(o),
        plan_(p),
        sampler_(s),
        writer_(w),
        out_(out),
        binary_(binary),
        reader_(o, binary),
        // Two segments for each worker and two more: enough to keep them
        // busy (parsing while the grid loads, or while the segments before
        // are answered), few enough that the memory of written segments is
        // soon reused instead of fresh pages faulted in.
        depth_(2 * static_cast<size_t>(p.threads) + 2),
        min_gather_(std::min(kGatherRecords, size_t{16384} * static_cast<size_t>(p.threads))),
        workers_(p.threads) {}

  void run() {
    if (plan_.whole_grid)
      run_whole();
    else
      run_sorted();
  }

 private:
  void parse(Segment &s, bool keys) {
    const RecordPlan *plan = keys ? &plan_ : nullptr;
    if (binary_)
      parse_binary(o_, plan, s);
    else
      parse_text(o_, plan, s);
  }

  // Runs task on a worker for job; wait() then waits for it.
  void start(Job &job, std::function<void(Segment &)> task) {
    job.done = false;
    workers_.submit([this, &job, task] {
      task(*job.seg);
      std::lock_guard<std::mutex> lock(m_);
      job.done = true;
      cv_.notify_all();
    });
  }
  void wait(Job &job) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&job] { return job.done; });
  }

  // Writes a segment's output; after a segment that ends the run, waits for
  // the tasks still running and ends it.
  void put(Segment &s, std::deque<Job> &running) {
    out_.put(std::string_view(s.out.data(), s.out.size()));
    int status = 0;
    std::string why = stop_message(o_, s, lines_, &status);
    lines_ += s.lines;
    if (status != 0) {
      drain(running);
      out_.flush_all();
      fail(status, why);
    }
  }
  void drain(std::deque<Job> &jobs) {
    for (Job &j : jobs)
      if (j.seg) wait(j);
    jobs.clear();
  }

  // Records of a parsed segment (binary segments are read straight from
  // their bytes when gathered).
  size_t records(const Segment &s) const {
    return binary_ ? s.batch.text.size() / 16 : s.batch.lat.size();
  }

  // With the whole grid held: each segment is parsed on a worker. Once the
  // grid is loaded (by the first worker, while the first segments are
  // parsed) and held whole, the worker that parsed a segment answers it from
  // the held grid and formats it, with no turn to wait for; the segments
  // parsed during the load are handed out to the workers so. Otherwise one
  // worker at a time (the answerer) answers all the segments waiting, up to
  // kGatherRecords records in one call to the samplers, and hands them back
  // to the workers to format: the gathered calls stay large enough for the
  // library to share them out. Small segments keep the memory in flight
  // small.
  void run_whole() {
    std::deque<Job> jobs;
    bool first = true;
    for (;;) {
      while (jobs.size() < depth_) {
        std::unique_ptr<Segment> seg = reader_.next();
        if (!seg) break;
        jobs.emplace_back();
        Job &job = jobs.back();
        job.seg = std::move(seg);
        if (first && !reader_.ended()) {
          // More input follows: load the whole grid once, before any
          // segment asks for a part of it (while the first ones are parsed).
          {
            std::lock_guard<std::mutex> lock(m_);
            answering_ = true;
          }
          workers_.submit([this] {
            BatchValues v;
            sampler_.sample(2, plan_.corner_lat, plan_.corner_lon, &v);
            // Held whole, the grid answers every later segment on the
            // worker that parsed it; no call after this one changes it.
            const bool held = sampler_.sample_held(0, nullptr, nullptr, &v);
            std::unique_lock<std::mutex> lock(m_);
            if (held) {
              held_ = true;
              answering_ = false;
              for (Job *j : waiting_) workers_.submit([this, j] { answer_here(*j); });
              waiting_.clear();
              waiting_records_ = 0;
              return;
            }
            answer_waiting(lock);
          });
        }
        first = false;
        {
          std::lock_guard<std::mutex> lock(m_);
          parsing_++;
        }
        workers_.submit([this, &job] {
          if (!binary_) parse(*job.seg, false);
          std::unique_lock<std::mutex> lock(m_);
          if (held_) {
            parsing_--;
            lock.unlock();
            answer_here(job);
            return;
          }
          waiting_.push_back(&job);
          waiting_records_ += records(*job.seg);
          parsing_--;
          if (answering_ || !ready()) return;
          answering_ = true;
          answer_waiting(lock);
        });
      }
      if (jobs.empty()) return;
      wait(jobs.front());
      std::unique_ptr<Segment> s = std::move(jobs.front().seg);
      jobs.pop_front();
      put(*s, jobs);
      reader_.recycle(std::move(s));
    }
  }

  // Answers and formats a parsed segment on this worker, from the whole
  // grid held, and marks it done.
  void answer_here(Job &job) {
    Segment &s = *job.seg;
    const size_t m = records(s);
    if (binary_) {
      s.batch.lat.resize(m);
      s.batch.lon.resize(m);
      binary_positions(o_, s.batch.text.data(), m, s.batch.lat.data(), s.batch.lon.data());
    }
    if (!sampler_.sample_held(m, s.batch.lat.data(), s.batch.lon.data(), &s.values))
      sampler_.sample(m, s.batch.lat.data(), s.batch.lon.data(), &s.values);
    writer_.write(s.batch, s.values, s.out);
    std::lock_guard<std::mutex> lock(m_);
    job.done = true;
    cv_.notify_all();
  }

  // With m_ held: whether the segments waiting are to be answered now:
  // enough records for every thread's share of a call, or no segment left
  // being parsed to wait for.
  bool ready() const {
    return !waiting_.empty() && (waiting_records_ >= min_gather_ || parsing_ == 0);
  }

  // On the answerer, with lock held: answers the segments waiting while
  // they are ready, then gives up the turn.
  void answer_waiting(std::unique_lock<std::mutex> &lock) {
    while (ready()) {
      size_t k = 0, n = 0;
      for (; k < waiting_.size(); k++) {
        const size_t m = records(*waiting_[k]->seg);
        if (k > 0 && n + m > kGatherRecords) break;
        n += m;
      }
      std::vector<Job *> take(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(k));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(k));
      waiting_records_ -= n;
      lock.unlock();
      answer_gathered(take, n);
      for (Job *j : take)
        workers_.submit([this, j] {
          writer_.write(j->seg->batch, j->seg->values, j->seg->out);
          std::lock_guard<std::mutex> done(m_);
          j->done = true;
          cv_.notify_all();
        });
      lock.lock();
    }
    answering_ = false;
  }

  // Answers the n records of the segments of take in one call and gives
  // each segment its own.
  void answer_gathered(const std::vector<Job *> &take, size_t n) {
    lat_.resize(n);
    lon_.resize(n);
    size_t at = 0;
    for (Job *j : take) {
      const Segment &s = *j->seg;
      const size_t m = records(s);
      if (binary_) {
        binary_positions(o_, s.batch.text.data(), m, lat_.data() + at, lon_.data() + at);
      } else {
        std::copy(s.batch.lat.begin(), s.batch.lat.end(),
                  lat_.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy(s.batch.lon.begin(), s.batch.lon.end(),
                  lon_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      at += m;
    }
    sampler_.sample(n, lat_.data(), lon_.data(), &gathered_);
    const size_t nv = sampler_.variables();
    const bool exact = std::any_of(gathered_.exact.begin(), gathered_.exact.end(),
                                   [](unsigned char e) { return e != 0; });
    at = 0;
    for (Job *j : take) {
      BatchValues &v = j->seg->values;
      const size_t m = records(*j->seg);
      v.n = m;
      v.value.resize(m * nv);
      v.status.resize(m * nv);
      v.exact = gathered_.exact;
      if (exact) v.ivalue.resize(m * nv);
      for (size_t c = 0; c < nv; c++) {
        const size_t from = c * n + at;
        std::copy_n(gathered_.value.data() + from, m, v.value.data() + c * m);
        std::copy_n(gathered_.status.data() + from, m, v.status.data() + c * m);
        if (exact) std::copy_n(gathered_.ivalue.data() + from, m, v.ivalue.data() + c * m);
      }
      at += m;
    }
  }

  void run_sorted() {
    std::deque<Job> jobs;
    bool ended = false;
    while (!ended || !jobs.empty()) {
      // Parse ahead; take segments into the block until it holds its share
      // of memory or a segment ends the run.
      std::vector<std::unique_ptr<Segment>> block;
      size_t bytes = 0;
      bool stop = false;
      for (;;) {
        while (!ended && jobs.size() < depth_) {
          std::unique_ptr<Segment> seg = reader_.next();
          if (!seg) {
            ended = true;
            break;
          }
          jobs.emplace_back();
          jobs.back().seg = std::move(seg);
          start(jobs.back(), [this](Segment &s) { parse(s, true); });
        }
        if (jobs.empty() || stop || bytes >= plan_.block_bytes) break;
        wait(jobs.front());
        Segment &s = *jobs.front().seg;
        bytes += s.batch.text.size() + s.batch.lat.size() * kBytesPerRecord;
        stop = s.stop != Segment::Stop::None;
        block.push_back(std::move(jobs.front().seg));
        jobs.pop_front();
      }
      if (stop) {
        drain(jobs);
        ended = true;
      }
      answer_block(block);
      std::deque<Job> fmt(block.size());
      for (size_t k = 0; k < block.size(); k++) {
        fmt[k].seg = std::move(block[k]);
        start(fmt[k], [this](Segment &s) { writer_.write(s.batch, s.values, s.out); });
      }
      while (!fmt.empty()) {
        wait(fmt.front());
        std::unique_ptr<Segment> s = std::move(fmt.front().seg);
        fmt.pop_front();
        put(*s, fmt);
        reader_.recycle(std::move(s));
      }
    }
  }

  // Answers every record of the block in the order of their chunks.
  void answer_block(std::vector<std::unique_ptr<Segment>> &block) {
    size_t n = 0, nchunks = 0;
    for (const auto &s : block) {
      n += s->chunk.size();
      for (uint32_t c : s->chunk) nchunks = std::max<size_t>(nchunks, c + size_t{1});
    }
    std::vector<size_t> at(nchunks + 1, 0);
    for (const auto &s : block)
      for (uint32_t c : s->chunk) at[c + 1]++;
    for (size_t c = 1; c <= nchunks; c++) at[c] += at[c - 1];
    std::vector<size_t> where(n);
    std::vector<double> lat(n), lon(n);
    size_t g = 0;
    for (const auto &s : block)
      for (size_t i = 0; i < s->chunk.size(); i++, g++) {
        const size_t k = at[s->chunk[i]]++;
        where[g] = k;
        lat[k] = s->batch.lat[i];
        lon[k] = s->batch.lon[i];
      }
    BatchValues sorted;
    sampler_.sample(n, lat.data(), lon.data(), &sorted);
    const size_t nv = sampler_.variables();
    // The stored 64-bit integers go back too, or they would print rounded.
    const bool exact = std::any_of(sorted.exact.begin(), sorted.exact.end(),
                                   [](unsigned char e) { return e != 0; });
    g = 0;
    for (auto &s : block) {
      const size_t m = s->chunk.size();
      s->values.n = m;
      s->values.value.resize(m * nv);
      s->values.status.resize(m * nv);
      s->values.exact = sorted.exact;
      if (exact) s->values.ivalue.resize(m * nv);
      for (size_t i = 0; i < m; i++, g++)
        for (size_t v = 0; v < nv; v++) {
          s->values.value[v * m + i] = sorted.value[v * n + where[g]];
          s->values.status[v * m + i] = sorted.status[v * n + where[g]];
          if (exact) s->values.ivalue[v * m + i] = sorted.ivalue[v * n + where[g]];
        }
    }
  }

  // Records answered in one call of the whole-grid pipeline: enough for
  // the library to share a call among its threads, few enough to keep the
  // gathered positions and answers small.
  static constexpr size_t kGatherRecords = size_t{1} << 17;

  // Memory a record takes in a block besides its text: its line, position,
  // chunk, sorted copy, place and answers.
  static constexpr size_t kBytesPerRecord = sizeof(Batch::Line) + 16 + 4 + 16 + 8 + 2 * 9;

  const ValueOptions &o_;
  const RecordPlan &plan_;
  BatchSampler &sampler_;
  const ValueWriter &writer_;
  Output &out_;
  bool binary_;
  SegmentReader reader_;
  size_t depth_, lines_ = 0;
  // Declared before the workers: a task may still use them as the
  // pipeline ends, and the workers are joined first.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Job *> waiting_;                // parsed segments waiting for their answers
  size_t waiting_records_ = 0, parsing_ = 0;  // records waiting; segments being parsed
  // Records worth a call: the library gives each of its threads a share of
  // at least 16,384 positions.
  size_t min_gather_;
  bool answering_ = false;  // a worker is answering (or loading the grid)
  bool held_ = false;       // the grid is held whole: each worker answers its own
  // The answerer's gathered positions and answers.
  std::vector<double, NoInit<double>> lat_, lon_;
  BatchValues gathered_;
  Workers workers_;
};

}  // namespace

void run_text_records(const ValueOptions &o, const RecordPlan &p, BatchSampler &s,
                      const ValueWriter &w, Output &out) {
  Pipeline(o, p, s, w, out, false).run();
}

void run_binary_records(const ValueOptions &o, const RecordPlan &p, BatchSampler &s,
                        const ValueWriter &w, Output &out) {
  Pipeline(o, p, s, w, out, true).run();
}

}  // namespace bwcli
