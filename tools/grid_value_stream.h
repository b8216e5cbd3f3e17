// The record stream of grid value: standard input cut into segments at line
// ends (or whole binary records), each parsed, answered and formatted on its
// own by a worker thread, and written back in input order.
#ifndef BRINDLEWICK_TOOLS_GRID_VALUE_STREAM_H
#define BRINDLEWICK_TOOLS_GRID_VALUE_STREAM_H

#include <string_view>

#include "grid_value.h"

namespace bwcli {

// A malformed record: which field, and why.
struct RecordError {
  int field = 0;  // 0: none
  bool missing = false;
  std::string_view text;
};

// One piece of the input and everything made from it.
struct Segment {
  Batch batch;  // batch.text: the bytes read
  BatchValues values;
  std::vector<uint32_t> chunk;  // sorted runs: the chunk of each record
  OutBuf out;
  size_t lines = 0;         // text lines parsed
  size_t header = 0;        // leading lines of it that are header lines
  bool header_end = false;  // it holds the header's last line
  // What ends the run once this segment is written.
  enum class Stop { None, Record, TooLong, Read, Partial } stop = Stop::None;
  size_t bad = 0;  // Record, TooLong: the line (from the segment's first); 0: after the last
  RecordError err;
  std::string error;  // Read: the message
  size_t extra = 0;   // Partial: the bytes after the last whole record

  // Empties it for the next piece of input, keeping the memory it holds.
  void reset();
};

// Standard input in segments of about kSegmentBytes (more when a line is
// longer). next() returns null after the last one; a read failure rides on
// the last segment, which holds the lines read before it. Standard input
// that is a regular file is mapped (from its current offset): its segments
// are views of the mapping, valid until the reader is destroyed; anything
// else, and a file that grew since it was mapped, is read with read(2).
class SegmentReader {
 public:
  SegmentReader(const ValueOptions &o, bool binary);
  ~SegmentReader();
  SegmentReader(const SegmentReader &) = delete;
  SegmentReader &operator=(const SegmentReader &) = delete;
  std::unique_ptr<Segment> next();
  // Gives back a written segment: next() fills it again. Segments are given
  // back in input order.
  void recycle(std::unique_ptr<Segment> s);
  // True once the segment holding the end of the input was returned.
  bool ended() const { return done_; }

 private:
  bool fill(Segment &s, size_t want);
  void cut_text(Segment &s);
  void count_header(Segment &s);
  void map_input();
  bool cut_view(Segment &s);
  size_t view_lines(size_t left) const;
  bool file_ends_at_mapping();
  void leave_mapping();
  void unmap();
  bool binary_, done_ = false, eof_ = false;
  size_t header_left_;
  std::vector<char> carry_;
  std::mutex m_;
  std::vector<std::unique_ptr<Segment>> spare_;
  // The mapped input: the reservation (a guard page on either side of the
  // file's pages), the bytes not yet cut [pos_, end_), the offset of end_ in
  // the file, and the first byte whose pages were not given back yet.
  char *map_ = nullptr;
  size_t map_len_ = 0;
  const char *pos_ = nullptr, *end_ = nullptr, *kept_ = nullptr;
  long long end_offset_ = 0;
  std::vector<char> probe_;
};

// Fills s.batch (and s.chunk with plan given) from s.batch.text, stopping at
// the first malformed line.
void parse_text(const ValueOptions &o, const RecordPlan *plan, Segment &s);
void parse_binary(const ValueOptions &o, const RecordPlan *plan, Segment &s);
// The positions of n binary records at t (two little-endian doubles each,
// in the order o gives) into lat and lon.
void binary_positions(const ValueOptions &o, const char *t, size_t n, double *lat, double *lon);

// The message and status of s.stop, for a segment whose first line is line
// base + 1 of the input.
std::string stop_message(const ValueOptions &o, const Segment &s, size_t base, int *status);

}  // namespace bwcli

#endif
