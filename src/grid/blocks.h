/* The block engine of the grid layer: rectangles of a grid variable held in
 * memory (blocks) and the cache that keeps them, used by the classic batch
 * look-ups and by the sampling path alike. The engine sees a grid as rows
 * and columns of cells of one element type (float, double, or a 64-bit
 * integer type for values kept as stored) stored in
 * chunks of chunk_rows x chunk_cols; it reads through a BlockReader, so it
 * knows neither path's handle. The strategies that answer positions from
 * the blocks are in blocks_run.h. Internal: not installed, not exported. */
#ifndef BRINDLEWICK_GRID_BLOCKS_H
#define BRINDLEWICK_GRID_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

namespace bw {
namespace blocks {

/* The grid as the engine reads it: rows x cols cells, stored in chunks of
 * chunk_rows x chunk_cols (chunked), or contiguous (chunked false; the
 * chunk shape is then one stored row). */
struct Layout {
  size_t rows = 0, cols = 0;
  size_t chunk_rows = 1, chunk_cols = 1;
  bool chunked = false;
  /* Bytes of one stored chunk in the engine's element type. */
  size_t chunk_bytes(size_t elem) const;
};

/* Rows r0 .. r0 + nr - 1 and columns c0 .. c0 + nc - 1 of the grid, row
 * after row. cap: elements data has room for (at least nr * nc). */
template <typename E>
struct Block {
  size_t r0 = 0, c0 = 0, nr = 0, nc = 0;
  size_t cap = 0;
  uint64_t used = 0;  // the cache's clock at the last use
  bool tile = false;  // a chunk-aligned tile of the current tile shape
  E *data = nullptr;
  bool holds(size_t r, size_t c) const { return r - r0 < nr && c - c0 < nc; }
  bool covers(size_t ra, size_t rb, size_t ca, size_t cb) const {
    return ra >= r0 && rb < r0 + nr && ca >= c0 && cb < c0 + nc;
  }
  E at(size_t r, size_t c) const { return data[(r - r0) * nc + (c - c0)]; }
  const E *addr(size_t r, size_t c) const { return &data[(r - r0) * nc + (c - c0)]; }
};

/* What a block is allocated for, so that a path can name the failure. */
enum class Use { kRecord, kBlock, kList };

/* How a grid path reads its variable and allocates the engine's memory. */
template <typename E>
class BlockReader {
 public:
  /* Fills out (nr * nc elements) with the block at (r0, c0). Returns 0, or
   * non-zero when the read failed: the cache then zeroes the block and
   * reports failed(). A reader may throw instead; the cache keeps nothing
   * of a block whose read threw. */
  virtual int fill(size_t r0, size_t c0, size_t nr, size_t nc, E *out) = 0;
  /* bytes of memory, released with std::free; never null (a reader ends
   * the process or throws when there is none). */
  virtual void *allocate(size_t bytes, Use use) = 0;
  /* Where one of several blocks goes (fill_many). */
  struct Target {
    size_t r0, c0, nr, nc;
    E *out;
  };
  /* Fills k blocks, status[j] as fill returns it for target j. A reader may
   * fill them on several threads at once; this one fills them in turn. A
   * throw (the first by target, when several threw) leaves every target
   * unspecified. */
  virtual void fill_many(const Target *t, size_t k, int *status) {
    for (size_t j = 0; j < k; j++) status[j] = fill(t[j].r0, t[j].c0, t[j].nr, t[j].nc, t[j].out);
  }

 protected:
  ~BlockReader() = default;
};

/* Blocks of one grid (one layer of it) kept within a byte budget: the
 * blocks' elements plus sizeof(Block) each. The least recently used go
 * first; a block larger than the budget is still read, alone. */
template <typename E>
class BlockCache {
 public:
  BlockCache(const Layout &layout, BlockReader<E> *reader, size_t budget);
  ~BlockCache();
  BlockCache(const BlockCache &) = delete;
  BlockCache &operator=(const BlockCache &) = delete;

  const Layout &layout() const { return layout_; }
  BlockReader<E> *reader() const { return reader_; }
  size_t budget() const { return budget_; }
  void set_budget(size_t bytes) { budget_ = bytes; }
  /* Bytes held now, counted as the budget counts them. */
  size_t held() const { return held_; }
  /* A read failed (its block was zeroed); only readers that return codes. */
  bool failed() const { return failed_; }

  /* Whether one block over rows ra..rb, columns ca..cb fits the budget. */
  bool window_fits(size_t ra, size_t rb, size_t ca, size_t cb) const;
  /* The block holding rows ra..rb and columns ca..cb (inclusive): one held
   * that covers them, else one read over them (widened to whole chunks
   * when widen is set and that still fits). With widen set, once the
   * windows read would come to half the grid or more and the whole grid
   * fits the budget, the block read is the whole grid: calls whose
   * positions move across the grid a little at a time (a track, sorted
   * records) then stop reading chunks again and again. Null when the
   * rectangle does not fit the budget. */
  const Block<E> *window(size_t ra, size_t rb, size_t ca, size_t cb, bool widen);
  // The held block that covers rows ra..rb and columns ca..cb (marked used),
  // or null: nothing is read.
  const Block<E> *held_window(size_t ra, size_t rb, size_t ca, size_t cb);
  /* As held_window, but changes nothing (the block is not marked used):
   * several threads may call it at once while no other call runs. */
  const Block<E> *find_window(size_t ra, size_t rb, size_t ca, size_t cb) const {
    for (Block<E> *b : blocks_)
      if (b->covers(ra, rb, ca, cb)) return b;
    return nullptr;
  }

  /* Tiles of tr x tc cells, aligned to multiples of that shape; tiles held
   * in this shape from earlier calls are found again. */
  void use_tiles(size_t tr, size_t tc);
  size_t tile_rows() const { return tr_; }
  size_t tile_cols() const { return tc_; }
  size_t tile_of(size_t r, size_t c) const { return r / tr_ * tiles_across_ + c / tc_; }
  size_t tile_count() const;
  /* The tile that holds cell (r, c), read when it is not held. */
  const Block<E> &tile(size_t r, size_t c);
  /* The tile of that index when it is held, else null. Changes nothing:
   * several threads may call it at once while no other call runs. */
  const Block<E> *held_tile(size_t t) const {
    auto it = tiles_.find(t);
    return it == tiles_.end() ? nullptr : it->second;
  }
  /* Makes the k tiles of these indices held (as the most recently used),
   * those not held read together through the reader's fill_many. */
  void load_tiles(const size_t *t, size_t k);
  /* Tiles of the current shape the budget holds at once. */
  size_t tile_capacity() const { return budget_ / (tr_ * tc_ * sizeof(E) + sizeof(Block<E>)); }
  E get(size_t r, size_t c) {
    if (last_ == nullptr || !last_->holds(r, c)) last_ = &tile(r, c);
    return last_->at(r, c);
  }

  /* Drops the least recently used blocks until the rest fit the budget. */
  void trim();

 private:
  Block<E> *new_record();
  void destroy(Block<E> *b);
  Block<E> *make_block(size_t cells);
  void load(Block<E> *b);
  void keep(Block<E> *b);
  void drop(size_t k, Block<E> **reuse, size_t cells);
  void fill_block(Block<E> *b);
  const Block<E> *whole_grid();
  static size_t bytes_of(const Block<E> &b) { return b.cap * sizeof(E) + sizeof(Block<E>); }

  Layout layout_;
  BlockReader<E> *reader_;
  size_t budget_;
  size_t held_ = 0;
  size_t pending_ = 0;  // bytes of blocks made by load_tiles, not yet kept
  uint64_t clock_ = 0;
  bool failed_ = false;
  size_t windows_read_ = 0;  // cells of the windows read since the last whole grid
  std::vector<Block<E> *> blocks_;
  std::unordered_map<size_t, Block<E> *> tiles_;
  const Block<E> *last_ = nullptr;
  Block<E> *spare_ = nullptr;  // a record ready for the next block
  size_t tr_ = 1, tc_ = 1, tiles_across_ = 1;
};

/* Tile shape for a budget share: the chunks, halved until a tile fits
 * tile_bytes, then doubled while it stays within tile_bytes and 4 MiB, so
 * that one read is worth its call. */
void tile_shape(const Layout &layout, size_t elem, size_t tile_bytes, size_t *tr, size_t *tc);

/* Tile shape for a cache of cache bytes that answers positions in the order
 * of their tiles: tile_shape's for a quarter of it, made smaller (down to
 * whole chunks) until the cache holds rows_held rows of tiles across width
 * columns and two tiles more; rows_held 0 keeps tile_shape's. */
void window_tile_shape(const Layout &layout, size_t elem, size_t cache, size_t width,
                       size_t rows_held, size_t *tr, size_t *tc);

/* True when the chunks are larger than tile_bytes: tiles cut from such a
 * chunk would inflate the whole chunk again for each, so the chunk is read
 * whole. */
bool whole_chunks(const Layout &layout, size_t elem, size_t tile_bytes);

extern template class BlockCache<float>;
extern template class BlockCache<double>;
extern template class BlockCache<long long>;
extern template class BlockCache<unsigned long long>;

}  // namespace blocks
}  // namespace bw

#endif
