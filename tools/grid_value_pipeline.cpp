// The record pipelines of grid value. Segments of the input are parsed,
// answered and formatted on worker threads and written in input order.
// With the whole grid held, each segment is answered on its own; otherwise
// the records of a large block of segments are answered together, in the
// order of the chunks they fall in, and go back to their segments.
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
        workers_(p.threads),
        // A segment for each worker and two more: enough to keep them busy
        // (and parsing while the grid loads), few enough that the memory of
        // written segments is soon reused instead of fresh pages faulted in.
        depth_(static_cast<size_t>(p.threads) + 2) {}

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

  void answer_and_format(Segment &s) {
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return primed_; });
    }
    sampler_.sample(s.batch, &s.values);
    writer_.write(s.batch, s.values, s.out);
  }

  void run_whole() {
    std::deque<Job> jobs;
    bool first = true;
    for (;;) {
      while (jobs.size() < depth_) {
        std::unique_ptr<Segment> seg = reader_.next();
        if (!seg) break;
        if (first && !reader_.ended()) {
          // More input follows: load the whole grid once, before any
          // segment asks for a part of it (while the first ones are parsed).
          primed_ = false;
          workers_.submit([this] {
            BatchValues v;
            sampler_.sample(2, plan_.corner_lat, plan_.corner_lon, &v);
            std::lock_guard<std::mutex> lock(m_);
            primed_ = true;
            cv_.notify_all();
          });
        }
        first = false;
        jobs.emplace_back();
        jobs.back().seg = std::move(seg);
        start(jobs.back(), [this](Segment &s) {
          parse(s, false);
          answer_and_format(s);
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
    g = 0;
    for (auto &s : block) {
      const size_t m = s->chunk.size();
      s->values.n = m;
      s->values.value.resize(m * nv);
      s->values.status.resize(m * nv);
      for (size_t i = 0; i < m; i++, g++)
        for (size_t v = 0; v < nv; v++) {
          s->values.value[v * m + i] = sorted.value[v * n + where[g]];
          s->values.status[v * m + i] = sorted.status[v * n + where[g]];
        }
    }
  }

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
  Workers workers_;
  size_t depth_, lines_ = 0;
  bool primed_ = true;
  std::mutex m_;
  std::condition_variable cv_;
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
