/* Block reads of gridded variables and the lock that serialises the library's
 * calls into netCDF and HDF5 (neither is thread-safe as Debian builds them).
 * Internal: not installed, not exported. */
#ifndef BRINDLEWICK_CHUNK_READER_H
#define BRINDLEWICK_CHUNK_READER_H

#include <netcdf.h>
#include <stddef.h>

#include <memory>
#include <mutex>
#include <string>

namespace bw {

/* The one process-wide lock around every netCDF and HDF5 call made by code
 * that may run on several threads (the sampling path, the chunk reader).
 * Never held while decompressing or computing. A fork() waits until no
 * thread holds it, and the lock is free in both processes afterwards
 * (pthread_atfork handlers, registered as the library is loaded), so that a child
 * forked while other threads read may use the library at once. */
std::mutex &nc_mutex();

/* Reads the hyperslab [start, start + count) of variable varid (one start and
 * count per dimension) into out, in memory type memtype (NC_NAT: the
 * variable's own type), exactly as nc_get_vara_<memtype> gives it: the same
 * values bit for bit, the same conversions and range errors. out holds the
 * product of count elements of memtype. Takes nc_mutex() itself for every
 * library call; the caller must not hold it. Returns a netCDF status.
 *
 * A variable of a netCDF-4 file opened read-only, stored in chunks with no
 * filter but shuffle and deflate, is read chunk by chunk straight from HDF5
 * (each chunk found by HDF5's own search of the chunk index, so that a
 * damaged index leads to the chunk netCDF would read, or to none) and the
 * chunks are inflated on several threads at once; everything else is read
 * by nc_get_vara. The file is read this way only when it is proven to be
 * the one netCDF holds open (the same device and inode; a relative name
 * after a chdir may lead to another file), else by nc_get_vara.
 *
 * A chunk found damaged (stored bytes no sound chunk can have, a stream that
 * inflates to fewer or more bytes than a chunk holds or does not inflate,
 * bytes HDF5 cannot find or read) ends the read with NC_EHDFERR, the status
 * netCDF gives for a chunk HDF5 cannot decode, and last_read_error() names
 * the file, the variable and the chunk; out is then partly written. Such a
 * read is never handed to netCDF, which would serve uninitialised memory or
 * inflate the whole stream. */
int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out);

/* After a read of this thread (read_hyperslab or Reader::read) that failed
 * on a damaged chunk: "PATH: variable VAR, chunk at (I, J): WHAT". Empty
 * after any other read, successful or not. */
std::string last_read_error();

/* How one read runs. threads: 0 for default_threads() (worker_pool.h), 1
 * keeps the work on the calling thread. budget: bytes of chunks in flight
 * (stored and inflated) at once, 0 for kDefaultReadBudget. A chunk of at
 * least stream_from bytes (0 for kDefaultStreamFrom) whose stored and
 * inflated bytes together exceed the budget is read from the file in 256
 * KiB pieces on the calling thread and inflated with ISA-L straight into
 * out, never held besides the block (its stored bytes are read whole through
 * HDF5 instead where the chunk index does not prove its address, see
 * chunk_file.h); a smaller one is read and inflated whole. */
constexpr size_t kDefaultReadBudget = size_t{32} * 1024 * 1024;
constexpr size_t kDefaultStreamFrom = size_t{1} << 20;
struct ReadOptions {
  int threads = 0;
  size_t budget = 0;
  size_t stream_from = 0;
};

/* For the reads this thread makes while it lives, the threads a read runs
 * on when its options leave them at 0 (instead of default_threads()): a
 * caller that already reads on several threads at once keeps each read on
 * its own thread. 0 restores the default. The values read are the same. */
class ScopedReadThreads {
 public:
  explicit ScopedReadThreads(int threads);
  ~ScopedReadThreads();
  ScopedReadThreads(const ScopedReadThreads &) = delete;
  ScopedReadThreads &operator=(const ScopedReadThreads &) = delete;

 private:
  int before_;
};

/* What reads did: chunks read from the file and decoded, chunks never
 * written (answered with the fill value), reads handed to nc_get_vara, and
 * how many of the chunks read were streamed into the caller's block (a
 * chunk larger than the budget is inflated in pieces, never held inflated
 * besides the block). */
struct ReadStats {
  size_t chunks_read = 0;
  size_t chunks_unwritten = 0;
  size_t fallbacks = 0;
  size_t chunks_streamed = 0;
};

/* read_hyperslab with explicit options; adds what this read did to *stats
 * when stats is not null. */
int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out, const ReadOptions &options, ReadStats *stats);

/* Reads of one variable in one memory type (NC_NAT: the variable's own),
 * as read_hyperslab makes them, with what every read needs found once: the
 * HDF5 file and dataset (and a descriptor of the file) stay open from
 * construction to destruction, so a reader must not outlive the netCDF file
 * it reads (nor its definitions change meanwhile); the file is proven to be
 * netCDF's once, at construction, and keeps being read after a chdir. Not
 * for several threads at once. */
class Reader {
 public:
  Reader(int ncid, int varid, nc_type memtype);
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  int read(const size_t *start, const size_t *count, void *out, const ReadOptions &options,
           ReadStats *stats);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/* The sums over every read of this process so far. */
ReadStats reader_totals();

}  // namespace bw

#endif
