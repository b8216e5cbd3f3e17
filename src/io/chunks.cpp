/*
 * Carries one chunk of a read from the file to the caller's block. ChunkWalk gives the origins of
 * the chunks a request touches; read_stored_chunk looks a chunk up and fetches its stored bytes
 * under the netCDF lock, and decode_chunk inflates them without taking that lock and copies the
 * overlap with the request. The Chunk links the two steps: written, mask and stored have to be set
 * by the read before the decode looks at them. A damaged chunk ends either step with Step::kFailed
 * and a text built by chunk_failure.
 */
#include "chunks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "chunk_reader.h"

namespace bw {

std::string chunk_failure(const Layout &l, const Chunk &c, const std::string &what) {
  std::string at;
  for (int d = 0; d < l.rank; d++) at += (d > 0 ? ", " : "") + std::to_string(c.origin[d]);
  return l.path + ": variable " + l.var + ", chunk at (" + at + "): " + what;
}

bool found_no_chunk() {
  bool none = false;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t *e, void *data) -> herr_t {
        // Function name and text must both match exactly. With any other wording the result stays
        // false, and read_stored_chunk then reports the chunk as failed rather than unwritten.
        if (e->func_name != nullptr && e->desc != nullptr &&
            std::strcmp(e->func_name, "H5D__get_chunk_storage_size") == 0 &&
            (std::strcmp(e->desc, "chunk address isn't defined") == 0 ||
             std::strcmp(e->desc, "chunk storage is not allocated") == 0))
          *static_cast<bool *>(data) = true;
        return 0;
      },
      &none);
  // A failure by design leaves nothing on the stack: its texts would be
  // lost with the thread that pushed them.
  if (none) H5Eclear2(H5E_DEFAULT);
  return none;
}

Step read_stored_chunk(const Layout &l, Chunk *c, std::string *why) {
  std::lock_guard<std::mutex> lock(nc_mutex());
  QuietHdf5 quiet;
  hsize_t offset[H5S_MAX_RANK];
  for (int d = 0; d < l.rank; d++) offset[d] = c->origin[d];
  hsize_t size = 0;
  // found_no_chunk() examines the error stack this call leaves, so no other HDF5 call may come
  // between the two. When it returns true, size is still the 0 set above and the chunk counts as
  // never written.
  if (H5Dget_chunk_storage_size(l.dset.get(), offset, &size) < 0 && !found_no_chunk()) {
    *why = chunk_failure(l, *c, "HDF5 cannot find it in the chunk index");
    return Step::kFailed;
  }
  c->written = size > 0;
  if (!c->written) return Step::kDone;
  if (size > l.max_stored()) {
    *why = chunk_failure(l, *c,
                         "stores " + std::to_string(size) + " bytes, more than a chunk of " +
                             std::to_string(l.chunk_bytes) + " bytes can take");
    return Step::kFailed;
  }
  // A spare chunk's bytes are not kept: no copy of them when it grows. It
  // grows once, to what any chunk can store, so that the chunks after it
  // are read into memory already touched rather than fresh pages.
  c->stored.clear();
  if (c->stored.capacity() < size) c->stored.reserve(l.max_stored());
  c->stored.resize(static_cast<size_t>(size));
  uint32_t filters = 0;
  if (H5Dread_chunk(l.dset.get(), H5P_DEFAULT, offset, &filters, c->stored.data()) < 0) {
    *why = chunk_failure(l, *c, "HDF5 cannot read its stored bytes");
    return Step::kFailed;
  }
  c->mask = filters;
  // Bytes that were not deflated go to place() as they are, which indexes them as a whole chunk; a
  // shorter buffer would be read past its end.
  if (!l.inflated(c->mask) && c->stored.size() != l.chunk_bytes) {
    *why = chunk_failure(l, *c,
                         "stores " + std::to_string(size) + " bytes not deflated, not the " +
                             std::to_string(l.chunk_bytes) + " of a chunk");
    return Step::kFailed;
  }
  return Step::kDone;
}

namespace {

constexpr size_t kKeepScratchBytes = size_t{16} * 1024 * 1024;

// Copies the part of a decoded chunk inside the request into the block
// (disjoint from every other chunk's part, so chunks may be placed at
// once); decoded null places the fill value.
void place(const Request &r, const Chunk &c, const unsigned char *decoded, Convert conv) {
  const Layout &l = *r.layout;
  const int last = l.rank - 1;
  size_t lo[NC_MAX_VAR_DIMS], hi[NC_MAX_VAR_DIMS], at[NC_MAX_VAR_DIMS];
  // The overlap of chunk and request, as half-open ranges. With chunks of 4 x 5, origin (4, 5),
  // start (2, 3) and count (4, 6), it is rows 4 to 5 and columns 5 to 8, so run is 4. The chunk
  // must touch the request, or hi - lo wraps around.
  for (int d = 0; d < l.rank; d++) {
    lo[d] = std::max(r.start[d], c.origin[d]);
    hi[d] = std::min(r.start[d] + r.count[d], c.origin[d] + l.chunk[d]);
    at[d] = lo[d];
  }
  const size_t run = hi[last] - lo[last];
  for (;;) {
    // Row-major element offsets of the run, k within the chunk and o within the block. In the
    // example above the first run has k = 0 and o = 2 * 6 + 2 = 14, the second k = 5 and o = 20.
    size_t k = 0, o = 0;
    for (int d = 0; d < l.rank; d++) {
      k = k * l.chunk[d] + (at[d] - c.origin[d]);
      o = o * r.count[d] + (at[d] - r.start[d]);
    }
    unsigned char *dst = r.out + o * l.dst_size;
    if (decoded != nullptr) {
      conv(decoded, l.chunk_elems, k, run, dst);
    } else {
      for (size_t i = 0; i < run; i++) std::memcpy(dst + i * l.dst_size, l.fill.data(), l.dst_size);
    }
    // Steps the outer dimensions like an odometer; the last one is covered by the run. With rank
    // 1, d starts at -1 and the single run ends the loop.
    int d = last - 1;
    while (d >= 0 && ++at[d] == hi[d]) {
      at[d] = lo[d];
      d--;
    }
    if (d < 0) return;
  }
}

}  // namespace

Step decode_chunk(const Request &r, const Chunk &c, Scratch *s, std::string *why) {
  const Layout &l = *r.layout;
  if (!c.written) {
    if (!l.fill_known) return Step::kToNetcdf;
    place(r, c, nullptr, nullptr);
    return Step::kDone;
  }
  const unsigned char *decoded = c.stored.data();
  if (l.inflated(c.mask)) {
    if (s->inflater == nullptr) s->inflater = libdeflate_alloc_decompressor();
    if (s->inflater == nullptr) {
      *why = chunk_failure(l, c, "no memory to inflate it");
      return Step::kFailed;
    }
    if (s->buffer.size() < l.chunk_bytes) s->buffer.resize(l.chunk_bytes);
    size_t got = 0;
    const libdeflate_result res = libdeflate_zlib_decompress(
        s->inflater, c.stored.data(), c.stored.size(), s->buffer.data(), l.chunk_bytes, &got);
    // Because got is passed, libdeflate reports success for a stream that ends early too, so the
    // length needs its own check; otherwise old bytes in the buffer would pass as data.
    if (res != LIBDEFLATE_SUCCESS || got != l.chunk_bytes) {
      *why = chunk_failure(
          l, c,
          res == LIBDEFLATE_INSUFFICIENT_SPACE
              ? "inflates to more than the " + std::to_string(l.chunk_bytes) + " bytes of a chunk"
          : res == LIBDEFLATE_SUCCESS ? "inflates to " + std::to_string(got) + " bytes, not " +
                                            std::to_string(l.chunk_bytes)
                                      : "its deflate stream is damaged");
      return Step::kFailed;
    }
    decoded = s->buffer.data();
  }
  place(r, c, decoded, l.conv.get(l.shuffled(c.mask), l.swapped));
  // Swapping with an empty vector releases the memory, which clear() would not, so one huge chunk
  // does not stay allocated for as long as the Scratch lives.
  if (s->buffer.size() > kKeepScratchBytes) Bytes().swap(s->buffer);
  return Step::kDone;
}

ChunkWalk::ChunkWalk(const Request &r) : rank_(r.layout->rank) {
  for (int d = 0; d < rank_; d++) {
    chunk_[d] = r.layout->chunk[d];
    first_[d] = r.start[d] / chunk_[d];
    // Index of the last chunk touched, inclusive: start 7, count 10 and chunk length 5 give first
    // 1 and last 16 / 5 = 3. Every count must be at least 1, since a 0 puts the last element
    // before the first or wraps.
    last_[d] = (r.start[d] + r.count[d] - 1) / chunk_[d];
    at_[d] = first_[d];
  }
}

size_t ChunkWalk::chunks() const {
  size_t n = 1;
  for (int d = 0; d < rank_; d++) n *= last_[d] - first_[d] + 1;
  return n;
}

bool ChunkWalk::next(size_t *origin) {
  if (done_) return false;
  for (int d = 0; d < rank_; d++) origin[d] = at_[d] * chunk_[d];
  int d = rank_ - 1;
  while (d >= 0 && ++at_[d] > last_[d]) {
    at_[d] = first_[d];
    d--;
  }
  // Set once the carry runs off dimension 0. The origin was filled in before the step, so this
  // call still returns true for the final chunk and the next one returns false.
  done_ = d < 0;
  return true;
}

}  // namespace bw
