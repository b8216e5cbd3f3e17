#include "stream.h"

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "chunk_file.h"
#include "convert.h"

namespace bw {

namespace {

constexpr size_t kPieceBytes = size_t{256} * 1024;

// ISA-L's streaming inflate, loaded when the first chunk is streamed rather
// than at every start of a program that may never stream one. The name is
// that of the ABI igzip_lib.h describes.
constexpr const char *kIsalLibrary = "libisal.so.2";

struct Isal {
  decltype(&isal_inflate_init) init = nullptr;
  decltype(&isal_inflate) inflate = nullptr;
};

template <typename F>
bool find_symbol(void *library, const char *name, F *f) {
  void *at = dlsym(library, name);
  if (at == nullptr) return false;
  static_assert(sizeof(at) == sizeof(*f), "function and object pointers differ in size");
  std::memcpy(f, &at, sizeof(at));
  return true;
}

// The library's functions, or null when it cannot be loaded or lacks them
// (the first call decides for the whole process; the library stays loaded).
const Isal *isal() {
  static const Isal *const loaded = []() -> const Isal * {
    void *library = dlopen(kIsalLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Isal api;
    if (!find_symbol(library, "isal_inflate_init", &api.init) ||
        !find_symbol(library, "isal_inflate", &api.inflate)) {
      dlclose(library);
      return nullptr;
    }
    return &api;
  }();
  return loaded;
}

// Calls f(o, k, m) for every stretch of elements k .. k + m - 1 (in the
// chunk's own order) of chunk c that lies inside the request, o being the
// request element of k; each stretch is contiguous in both.
template <typename F>
void for_stretches(const Request &r, const Chunk &c, size_t k, size_t n, F f) {
  const Layout &l = *r.layout;
  const int last = l.rank - 1;
  size_t at[NC_MAX_VAR_DIMS], at_k = k, rest = k;
  for (int d = last; d >= 0; d--) {
    at[d] = rest % l.chunk[d];
    rest /= l.chunk[d];
  }
  while (n > 0) {
    const size_t run = std::min(n, l.chunk[last] - at[last]);
    bool inside = true;
    size_t o = 0;
    for (int d = 0; d < last && inside; d++) {
      const size_t a = c.origin[d] + at[d];
      inside = a >= r.start[d] && a < r.start[d] + r.count[d];
      o = o * r.count[d] + (a - r.start[d]);
    }
    if (inside) {
      const size_t a = c.origin[last] + at[last];
      const size_t lo = std::max(a, r.start[last]);
      const size_t hi = std::min(a + run, r.start[last] + r.count[last]);
      if (lo < hi) f(o * r.count[last] + (lo - r.start[last]), at_k + (lo - a), hi - lo);
    }
    at_k += run;
    n -= run;
    at[last] += run;
    for (int d = last; d > 0 && at[d] == l.chunk[d]; d--) {
      at[d] = 0;
      at[d - 1]++;
    }
  }
}

// Takes the decoded bytes of one chunk in order, a piece at a time, and
// puts each byte of the request where it belongs in the raw block.
struct RawSink {
  const Request &r;
  const Chunk &c;
  bool shuffled;
  size_t pos = 0;  // decoded bytes taken so far

  void take(const unsigned char *bytes, size_t len) {
    const size_t size = r.layout->src_size, total = r.layout->chunk_elems;
    unsigned char *raw = r.out;
    while (len > 0) {
      size_t used;
      if (shuffled) {
        // Byte b of element k sits at b * total + k.
        const size_t b = pos / total, k = pos % total;
        used = std::min(len, total - k);
        for_stretches(r, c, k, used, [&](size_t o, size_t kk, size_t m) {
          scatter_plane(bytes + (kk - k), m, raw + o * size, size, b);
        });
      } else if (pos % size != 0 || len < size) {
        // Part of one element, split between two pieces.
        const size_t off = pos % size;
        used = std::min(len, size - off);
        for_stretches(r, c, pos / size, 1, [&](size_t o, size_t, size_t) {
          std::memcpy(raw + o * size + off, bytes, used);
        });
      } else {
        const size_t k = pos / size, m = len / size;
        used = m * size;
        for_stretches(r, c, k, m, [&](size_t o, size_t kk, size_t mm) {
          std::memcpy(raw + o * size, bytes + (kk - k) * size, mm * size);
        });
      }
      bytes += used;
      len -= used;
      pos += used;
    }
  }
};

// The stored bytes of a streamed chunk, a piece at a time: read from the
// file at the chunk's address, or taken from the bytes held whole.
class StoredPieces {
 public:
  StoredPieces(const Layout &l, const Chunk &c, unsigned char *buffer)
      : l_(l), c_(c), buffer_(buffer), in_file_(c.stored.empty() && c.addr != HADDR_UNDEF) {}
  size_t total() const { return in_file_ ? c_.size : c_.stored.size(); }
  // The next piece, into the buffer when read from the file; false at the
  // end, and on a read error with *failed set.
  bool next(const unsigned char **at, size_t *len, bool *failed) {
    if (done_ == total()) return false;
    *len = std::min(total() - done_, in_file_ ? kPieceBytes : size_t{1} << 30);
    if (in_file_) {
      if (!read_fully(l_.fd.get(), buffer_, *len, static_cast<off_t>(c_.addr + done_))) {
        *failed = true;
        return false;
      }
      *at = buffer_;
    } else {
      *at = c_.stored.data() + done_;
    }
    done_ += *len;
    return true;
  }

 private:
  const Layout &l_;
  const Chunk &c_;
  unsigned char *buffer_;
  bool in_file_;
  size_t done_ = 0;
};

Step unreadable(const Layout &l, const Chunk &c, std::string *why) {
  *why = chunk_failure(l, c, "its stored bytes cannot be read from the file");
  return Step::kFailed;
}

Step inflates_to(const Layout &l, const Chunk &c, size_t produced, std::string *why) {
  *why = chunk_failure(
      l, c,
      "inflates to " + std::to_string(produced) + " bytes, not " + std::to_string(l.chunk_bytes));
  return Step::kFailed;
}

// Inflates a chunk's stored bytes with ISA-L into the sink (or, for a
// request that is exactly the chunk, straight into the block), one piece at
// a time; buffers hold two pieces.
Step inflate_chunk(const Isal &isal, const Request &r, const Chunk &c, RawSink *sink, bool direct,
                   unsigned char *buffers, std::string *why) {
  const Layout &l = *r.layout;
  StoredPieces input(l, c, buffers);
  unsigned char *piece = buffers + kPieceBytes;
  // ISA-L's inflate state is about 20 KiB: on the heap.
  std::unique_ptr<inflate_state> z(new inflate_state);
  isal.init(z.get());
  z->crc_flag = ISAL_ZLIB;
  size_t produced = 0;
  unsigned char spare = 0;
  bool failed = false, input_left = true;
  while (z->block_state != ISAL_BLOCK_FINISH) {
    if (z->avail_in == 0 && input_left) {
      const unsigned char *at = nullptr;
      size_t len = 0;
      input_left = input.next(&at, &len, &failed);
      if (failed) return unreadable(l, c, why);
      z->next_in = const_cast<unsigned char *>(at);
      z->avail_in = static_cast<uint32_t>(input_left ? len : 0);
    }
    // Room for the rest of the chunk; once it is all there, one spare byte
    // lets the inflater read the end of the stream and catches a stream
    // too long.
    const size_t left = l.chunk_bytes - produced;
    unsigned char *to = left == 0 ? &spare : direct ? r.out + produced : piece;
    const size_t room = left == 0 ? 1 : std::min(left, direct ? size_t{1} << 30 : kPieceBytes);
    z->next_out = to;
    z->avail_out = static_cast<uint32_t>(room);
    const uint32_t in_before = z->avail_in;
    if (isal.inflate(z.get()) != ISAL_DECOMP_OK) {
      *why = chunk_failure(l, c, "its deflate stream is damaged");
      return Step::kFailed;
    }
    const size_t got = room - z->avail_out;
    if (left == 0 && got > 0) {
      *why = chunk_failure(
          l, c, "inflates to more than the " + std::to_string(l.chunk_bytes) + " bytes of a chunk");
      return Step::kFailed;
    }
    if (!direct && got > 0) sink->take(piece, got);
    produced += got;
    // Neither input taken nor output made: the stream ends early.
    if (got == 0 && z->avail_in == in_before && z->block_state != ISAL_BLOCK_FINISH) {
      if (produced < l.chunk_bytes) return inflates_to(l, c, produced, why);
      *why = chunk_failure(l, c, "its deflate stream is damaged");
      return Step::kFailed;
    }
  }
  return produced == l.chunk_bytes ? Step::kDone : inflates_to(l, c, produced, why);
}

// Streams one chunk into the raw block; buffers hold two pieces.
Step stream_chunk(const Isal *isal, const Request &r, const Chunk &c, unsigned char *buffers,
                  std::string *why) {
  const Layout &l = *r.layout;
  const size_t size = l.src_size;
  if (!c.written) {
    if (!l.fill_known) return Step::kToNetcdf;
    for_stretches(r, c, 0, l.chunk_elems, [&](size_t o, size_t, size_t m) {
      for (size_t i = 0; i < m; i++) std::memcpy(r.out + (o + i) * size, l.fill_raw.data(), size);
    });
    return Step::kDone;
  }
  const bool shuffled = l.shuffled(c.mask);
  // A request that is exactly this chunk takes the bytes as they come.
  bool direct = !shuffled;
  for (int d = 0; d < l.rank && direct; d++)
    direct = r.start[d] == c.origin[d] && r.count[d] == l.chunk[d];
  RawSink sink{r, c, shuffled};
  if (l.inflated(c.mask)) return inflate_chunk(*isal, r, c, &sink, direct, buffers, why);
  StoredPieces input(l, c, buffers);
  const unsigned char *at = nullptr;
  size_t len = 0, done = 0;
  bool failed = false;
  while (input.next(&at, &len, &failed)) {
    if (direct)
      std::memcpy(r.out + done, at, len);
    else
      sink.take(at, len);
    done += len;
  }
  return failed ? unreadable(l, c, why) : Step::kDone;
}

// Widens the raw block in place, from its end, so that no element is
// overwritten before it is converted.
void widen_block(const Request &r) {
  const Layout &l = *r.layout;
  if (l.dst_size == l.src_size && !l.swapped) return;
  size_t n = 1;
  for (int d = 0; d < l.rank; d++) n *= r.count[d];
  const Convert conv = l.conv.get(false, l.swapped);
  alignas(16) unsigned char widened[kRunElems * sizeof(double)];
  for (size_t end = n; end > 0;) {
    const size_t a = end > kRunElems ? end - kRunElems : 0;
    conv(r.out, n, a, end - a, widened);
    std::memcpy(r.out + a * l.dst_size, widened, (end - a) * l.dst_size);
    end = a;
  }
}

}  // namespace

Step read_streamed(const Request &r, ReadStats *stats, std::string *why) {
  // Without ISA-L, netCDF reads a deflated variable's chunks, as it reads
  // every storage this reader does not undo.
  const Isal *inflater = r.layout->deflate_at >= 0 ? isal() : nullptr;
  if (r.layout->deflate_at >= 0 && inflater == nullptr) return Step::kToNetcdf;
  std::unique_ptr<unsigned char[]> buffers(new unsigned char[2 * kPieceBytes]);
  const bool in_file = r.layout->fd.get() >= 0;
  ChunkWalk walk(r);
  for (Chunk c; walk.next(c.origin); c = Chunk{}) {
    Step step =
        in_file ? locate_chunk_in_file(*r.layout, &c, why) : read_stored_chunk(*r.layout, &c, why);
    if (step != Step::kDone) return step;
    (c.written ? stats->chunks_read : stats->chunks_unwritten)++;
    if (c.written) stats->chunks_streamed++;
    step = stream_chunk(inflater, r, c, buffers.get(), why);
    if (step != Step::kDone) return step;
  }
  widen_block(r);
  return Step::kDone;
}

}  // namespace bw
