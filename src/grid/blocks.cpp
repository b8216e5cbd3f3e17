#include "blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bw {
namespace blocks {

namespace {
constexpr size_t kMaxTileBytes = 4 * 1024 * 1024;
}

size_t Layout::chunk_bytes(size_t elem) const {
  return std::min(chunk_rows, rows) * std::min(chunk_cols, cols) * elem;
}

void tile_shape(const Layout &layout, size_t elem, size_t tile_bytes, size_t *tr, size_t *tc) {
  size_t r = std::max<size_t>(1, std::min(layout.chunk_rows, layout.rows));
  size_t c = std::max<size_t>(1, std::min(layout.chunk_cols, layout.cols));
  while (r * c * elem > tile_bytes && (r > 1 || c > 1)) {
    if (c >= r)
      c = (c + 1) / 2;
    else
      r = (r + 1) / 2;
  }
  const size_t goal = std::min(tile_bytes, kMaxTileBytes);
  for (;;) {
    if (c < layout.cols && 2 * r * c * elem <= goal)
      c *= 2;
    else if (r < layout.rows && 2 * r * c * elem <= goal)
      r *= 2;
    else
      break;
  }
  *tr = std::min(r, layout.rows);
  *tc = std::min(c, layout.cols);
}

void window_tile_shape(const Layout &layout, size_t elem, size_t cache, size_t width,
                       size_t rows_held, size_t *tr, size_t *tc) {
  size_t r, c;
  tile_shape(layout, elem, cache / 4, &r, &c);
  if (rows_held == 0) {
    *tr = r;
    *tc = c;
    return;
  }
  const size_t cr = std::min(layout.chunk_rows, layout.rows);
  const size_t cc = std::min(layout.chunk_cols, layout.cols);
  auto fits = [&](size_t a, size_t b) {
    const size_t across = (std::max<size_t>(1, width) + b - 1) / b;
    const double tile = static_cast<double>(a * b * elem + 64);
    return static_cast<double>(rows_held * across + 2) * tile <= static_cast<double>(cache);
  };
  while (!fits(r, c)) {
    if (r > cr && r / 2 >= cr)
      r /= 2;
    else if (c > cc && c / 2 >= cc)
      c /= 2;
    else
      break;
  }
  *tr = r;
  *tc = c;
}

bool whole_chunks(const Layout &layout, size_t elem, size_t tile_bytes) {
  if (!layout.chunked) return false;
  const size_t r = std::max<size_t>(1, std::min(layout.chunk_rows, layout.rows));
  const size_t c = std::max<size_t>(1, std::min(layout.chunk_cols, layout.cols));
  return r > tile_bytes / elem / c;
}

template <typename E>
BlockCache<E>::BlockCache(const Layout &layout, BlockReader<E> *reader, size_t budget)
    : layout_(layout), reader_(reader), budget_(budget) {}

template <typename E>
BlockCache<E>::~BlockCache() {
  for (Block<E> *b : blocks_) destroy(b);
  if (spare_ != nullptr) destroy(spare_);
}

// Records come from the reader's memory too, so that a path sees every
// allocation the engine makes.
template <typename E>
Block<E> *BlockCache<E>::new_record() {
  if (spare_ != nullptr) {
    Block<E> *b = spare_;
    spare_ = nullptr;
    return b;
  }
  return new (reader_->allocate(sizeof(Block<E>), Use::kRecord)) Block<E>;
}

template <typename E>
void BlockCache<E>::destroy(Block<E> *b) {
  std::free(b->data);
  b->~Block<E>();
  std::free(b);
}

template <typename E>
size_t BlockCache<E>::tile_count() const {
  return (layout_.rows + tr_ - 1) / tr_ * tiles_across_;
}

// Removes block k; it becomes *reuse when that is empty and it has room for
// cells, else it is released.
template <typename E>
void BlockCache<E>::drop(size_t k, Block<E> **reuse, size_t cells) {
  Block<E> *b = blocks_[k];
  blocks_[k] = blocks_.back();
  blocks_.pop_back();
  held_ -= bytes_of(*b);
  if (b->tile) tiles_.erase(tile_of(b->r0, b->c0));
  if (last_ == b) last_ = nullptr;
  if (reuse != nullptr && *reuse == nullptr && b->cap >= cells) {
    *reuse = b;
    return;
  }
  destroy(b);
}

// A block with room for cells elements, made room for within the budget:
// the memory of a block dropped on the way is used again when it is large
// enough, so a call that goes through many tiles allocates a few.
template <typename E>
Block<E> *BlockCache<E>::make_block(size_t cells) {
  const size_t need = cells * sizeof(E) + sizeof(Block<E>);
  Block<E> *b = nullptr;
  while (!blocks_.empty() && held_ + pending_ + need > budget_) {
    size_t victim = 0;
    for (size_t k = 1; k < blocks_.size(); k++)
      if (blocks_[k]->used < blocks_[victim]->used) victim = k;
    drop(victim, &b, cells);
  }
  if (b != nullptr) {
    b->tile = false;
    return b;
  }
  b = new_record();
  try {
    b->data = static_cast<E *>(reader_->allocate(cells * sizeof(E), Use::kBlock));
  } catch (...) {
    destroy(b);
    throw;
  }
  b->cap = cells;
  return b;
}

// Reads b; a read that throws releases b.
template <typename E>
void BlockCache<E>::load(Block<E> *b) {
  try {
    if (reader_->fill(b->r0, b->c0, b->nr, b->nc, b->data) != 0) {
      failed_ = true;
      std::memset(b->data, 0, b->nr * b->nc * sizeof(E));
    }
  } catch (...) {
    destroy(b);
    throw;
  }
}

template <typename E>
void BlockCache<E>::keep(Block<E> *b) {
  b->used = ++clock_;
  blocks_.push_back(b);
  held_ += bytes_of(*b);
  if (b->tile) tiles_[tile_of(b->r0, b->c0)] = b;
}

template <typename E>
bool BlockCache<E>::window_fits(size_t ra, size_t rb, size_t ca, size_t cb) const {
  if (budget_ <= sizeof(Block<E>)) return false;
  return rb - ra + 1 <= (budget_ - sizeof(Block<E>)) / sizeof(E) / (cb - ca + 1);
}

template <typename E>
const Block<E> *BlockCache<E>::held_window(size_t ra, size_t rb, size_t ca, size_t cb) {
  for (Block<E> *b : blocks_)
    if (b->covers(ra, rb, ca, cb)) {
      b->used = ++clock_;
      last_ = b;
      return b;
    }
  return nullptr;
}

template <typename E>
const Block<E> *BlockCache<E>::window(size_t ra, size_t rb, size_t ca, size_t cb, bool widen) {
  if (const Block<E> *b = held_window(ra, rb, ca, cb)) return b;
  if (!window_fits(ra, rb, ca, cb)) return nullptr;
  size_t r0 = ra, r1 = rb, c0 = ca, c1 = cb;
  if (widen) {
    // Whole chunks when they still fit: later calls near by find their
    // cells here.
    const size_t cr = layout_.chunk_rows, cc = layout_.chunk_cols;
    const size_t wr0 = ra / cr * cr, wc0 = ca / cc * cc;
    const size_t wr1 = std::min(layout_.rows, (rb / cr + 1) * cr) - 1;
    const size_t wc1 = std::min(layout_.cols, (cb / cc + 1) * cc) - 1;
    if (window_fits(wr0, wr1, wc0, wc1)) {
      r0 = wr0;
      r1 = wr1;
      c0 = wc0;
      c1 = wc1;
    }
  }
  const size_t cells = (r1 - r0 + 1) * (c1 - c0 + 1);
  if (widen && windows_read_ > 0 && windows_read_ + cells >= layout_.rows * layout_.cols / 2 &&
      window_fits(0, layout_.rows - 1, 0, layout_.cols - 1))
    return whole_grid();
  windows_read_ += cells;
  Block<E> *b = make_block(cells);
  b->r0 = r0;
  b->c0 = c0;
  b->nr = r1 - r0 + 1;
  b->nc = c1 - c0 + 1;
  if (widen)
    fill_block(b);
  else
    load(b);
  keep(b);
  last_ = b;
  return b;
}

// Fills b: each band of b's rows within one row of chunks that a held
// block covers across b's columns is copied from it, the rest is read,
// neighbouring bands in one read. A window that overlaps the one before
// (positions moving across the grid) then reads only what is new.
template <typename E>
void BlockCache<E>::fill_block(Block<E> *b) {
  const size_t cr = std::max<size_t>(1, layout_.chunk_rows);
  const size_t end = b->r0 + b->nr, ca = b->c0, cb = b->c0 + b->nc - 1;
  auto band_end = [&](size_t r) { return std::min(end, (r / cr + 1) * cr); };
  auto held = [&](size_t r) -> const Block<E> * {
    if (failed_) return nullptr;
    for (const Block<E> *h : blocks_)
      if (h != b && h->covers(r, band_end(r) - 1, ca, cb)) return h;
    return nullptr;
  };
  try {
    for (size_t r = b->r0; r < end;) {
      if (const Block<E> *from = held(r)) {
        const size_t e = band_end(r);
        for (size_t i = r; i < e; i++)
          std::memcpy(b->data + (i - b->r0) * b->nc, from->addr(i, ca), b->nc * sizeof(E));
        r = e;
        continue;
      }
      size_t e = band_end(r);
      while (e < end && held(e) == nullptr) e = band_end(e);
      E *out = b->data + (r - b->r0) * b->nc;
      if (reader_->fill(r, ca, e - r, b->nc, out) != 0) {
        failed_ = true;
        std::memset(out, 0, (e - r) * b->nc * sizeof(E));
      }
      r = e;
    }
  } catch (...) {
    destroy(b);
    throw;
  }
}

// The whole grid as one block, in place of every block held (kept until it
// is filled, when the budget holds them and it at once).
template <typename E>
const Block<E> *BlockCache<E>::whole_grid() {
  const size_t cells = layout_.rows * layout_.cols;
  if (failed_ || held_ + pending_ + cells * sizeof(E) + sizeof(Block<E>) > budget_)
    while (!blocks_.empty()) drop(blocks_.size() - 1, nullptr, 0);
  Block<E> *w = make_block(cells);
  w->r0 = w->c0 = 0;
  w->nr = layout_.rows;
  w->nc = layout_.cols;
  fill_block(w);
  while (!blocks_.empty()) drop(blocks_.size() - 1, nullptr, 0);
  keep(w);
  last_ = w;
  windows_read_ = 0;
  return w;
}

template <typename E>
void BlockCache<E>::use_tiles(size_t tr, size_t tc) {
  tr_ = std::max<size_t>(1, tr);
  tc_ = std::max<size_t>(1, tc);
  tiles_across_ = (layout_.cols + tc_ - 1) / tc_;
  tiles_.clear();
  last_ = nullptr;
  // The first tile's record is made now, before the call's lists.
  if (blocks_.empty() && spare_ == nullptr) spare_ = new_record();
  for (Block<E> *b : blocks_) {
    b->tile = b->r0 % tr_ == 0 && b->c0 % tc_ == 0 &&
              b->nr == std::min(tr_, layout_.rows - b->r0) &&
              b->nc == std::min(tc_, layout_.cols - b->c0);
    if (b->tile) tiles_[tile_of(b->r0, b->c0)] = b;
  }
}

template <typename E>
const Block<E> &BlockCache<E>::tile(size_t r, size_t c) {
  auto it = tiles_.find(tile_of(r, c));
  if (it != tiles_.end()) {
    it->second->used = ++clock_;
    return *it->second;
  }
  // Every tile gets room for a whole one, so that the edge tiles' memory
  // serves the next tile too.
  Block<E> *b = make_block(tr_ * tc_);
  b->r0 = r / tr_ * tr_;
  b->c0 = c / tc_ * tc_;
  b->nr = std::min(tr_, layout_.rows - b->r0);
  b->nc = std::min(tc_, layout_.cols - b->c0);
  b->tile = true;
  load(b);
  keep(b);
  return *b;
}

template <typename E>
void BlockCache<E>::load_tiles(const size_t *t, size_t k) {
  for (size_t j = 0; j < k; j++) {
    auto it = tiles_.find(t[j]);
    if (it != tiles_.end()) it->second->used = ++clock_;
  }
  std::vector<Block<E> *> fresh;
  std::vector<typename BlockReader<E>::Target> targets;
  auto release = [&] {
    for (Block<E> *b : fresh)
      if (b != nullptr) destroy(b);
    pending_ = 0;
  };
  try {
    for (size_t j = 0; j < k; j++) {
      if (tiles_.count(t[j]) != 0) continue;
      bool twice = false;
      for (const Block<E> *f : fresh) twice = twice || tile_of(f->r0, f->c0) == t[j];
      if (twice) continue;
      Block<E> *b = make_block(tr_ * tc_);
      fresh.push_back(b);
      pending_ += bytes_of(*b);
      b->r0 = t[j] / tiles_across_ * tr_;
      b->c0 = t[j] % tiles_across_ * tc_;
      b->nr = std::min(tr_, layout_.rows - b->r0);
      b->nc = std::min(tc_, layout_.cols - b->c0);
      b->tile = true;
      targets.push_back({b->r0, b->c0, b->nr, b->nc, b->data});
    }
    std::vector<int> status(fresh.size(), 0);
    if (!fresh.empty()) reader_->fill_many(targets.data(), targets.size(), status.data());
    pending_ = 0;
    blocks_.reserve(blocks_.size() + fresh.size());
    for (size_t j = 0; j < fresh.size(); j++) {
      Block<E> *b = fresh[j];
      fresh[j] = nullptr;
      if (status[j] != 0) {
        failed_ = true;
        std::memset(b->data, 0, b->nr * b->nc * sizeof(E));
      }
      keep(b);
    }
  } catch (...) {
    release();
    throw;
  }
}

template <typename E>
void BlockCache<E>::trim() {
  while (!blocks_.empty() && held_ > budget_) {
    size_t victim = 0;
    for (size_t k = 1; k < blocks_.size(); k++)
      if (blocks_[k]->used < blocks_[victim]->used) victim = k;
    drop(victim, nullptr, 0);
  }
}

template class BlockCache<float>;
template class BlockCache<double>;
template class BlockCache<long long>;
template class BlockCache<unsigned long long>;

}  // namespace blocks
}  // namespace bw
