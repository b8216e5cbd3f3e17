// Timed records of grid value: text lines split into fields, each record's
// position, time and level read from them, answered block by block (over a
// series, blocks bounded in memory so that each step is read once a block).
#include "grid_series_records.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace bwcli {
namespace {

// Records are answered in blocks of at most this many bytes of memory
// (BRINDLEWICK_GRID_VALUE_BLOCK_BYTES, else an eighth of the memory this
// process may use, at least 64 MiB), sorted by the library so that each
// step of the series is read once per block.
constexpr const char *kBlockEnv = "BRINDLEWICK_GRID_VALUE_BLOCK_BYTES";
constexpr size_t kMiB = size_t{1} << 20;
// What a record takes besides its text: its position, time and level, the
// library's sorted order and taps, and per variable its value and status.
constexpr size_t kRecordBytes = 160, kVariableBytes = 24;
// Text is held as read, copied into the block and written out again.
constexpr size_t kTextCopies = 3;

// An empty variable counts as unset. With 256 MiB of memory an eighth would be 32 MiB, so the
// floor of 64 MiB applies.
size_t block_bytes() {
  const char *text = std::getenv(kBlockEnv);
  if (text != nullptr && *text != '\0') return bytes_or_fail(kBlockEnv, text);
  return std::max(64 * kMiB, machine_memory() / 8);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text of a field name in a header line: without surrounding quotes.
std::string_view unquoted(std::string_view f) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (f.size() >= 2 && f.front() == '"' && f.back() == '"') return f.substr(1, f.size() - 2);
  return f;
}

// Shaped as a date-time: digits first, then '-' or ':' somewhere, nothing
// but what dates and times are written with (the library judges the rest).
bool dated(std::string_view t) {
  // The search for '-' or ':' starts at the second character. "2020-01-01T06:00Z" passes; "-5"
  // fails on its first character and "12-x" on the x.
  return !t.empty() && t[0] >= '0' && t[0] <= '9' && t.find_first_of("-:", 1) != t.npos &&
         t.find_first_not_of("0123456789-:.TZtz+ ") == t.npos;
}

// The text records: lines copied, header names resolved, records parsed.
class TextReader {
 public:
  // Holds the run by reference: name_fields writes the field numbers it finds in the header into
  // it, and later lines, as well as answer_text_records, read them there.
  TextReader(RecordRun &r) : r_(r) {}

  // Puts one line into the batch; a usage error's text for a bad record.
  std::string add(const LineReader::Line &l, size_t lineno, Batch &b) {
    // Every line goes into the batch, as a copy or as a record, except a bad one, whose error text
    // is returned instead. An empty string means the line was taken.
    size_t len = l.len;
    if (len > 0 && l.start[len - 1] == '\r') len--;
    std::string_view line(l.start, len);
    if (lineno <= r_.o.header) {
      const bool csv = line.find(',') != line.npos;
      // The 'h' mark is set only on the last header line, and only when it holds a comma.
      b.add_copy(l.off, len, lineno == r_.o.header && csv ? 'h' : 0);
      return lineno == r_.o.header ? name_fields(line, lineno) : "";
    }
    size_t p = 0;
    while (p < len && is_blank(line[p])) p++;
    // Blank and comment lines are copied through without a position, so they add nothing to time
    // or level either.
    if (p == len || line[p] == '#') {
      b.add_copy(l.off, len);
      return "";
    }
    char sep;
    // The fields are views into the reader's text, so they are used up within this call and
    // refilled for the next line.
    split_fields(line, &fields_, &sep);
    double v[2];
    for (int k = 0; k < 2; k++) {
      // The label follows the order of the columns: field 1 is LAT by default and LON with lonlat.
      // The values stay in typed order, and add_record is told which order that is.
      const char *what = (k == 0) != r_.o.lonlat ? "LAT" : "LON";
      std::string_view f = k < static_cast<int>(fields_.size()) ? fields_[k] : std::string_view();
      if (f.empty()) return where(lineno, k + 1, what) + ": missing";
      if (!parse_number(f, &v[k]))
        return where(lineno, k + 1, what) + ": \"" + shown_text(f) + "\" is not a number";
    }
    if (r_.time_field.n != 0) {
      // Field numbers count from 1, and 0 means that no such field was asked for. A record with
      // too few fields is reported as missing the value.
      const size_t n = r_.time_field.n;
      std::string_view f = n <= fields_.size() ? fields_[n - 1] : std::string_view();
      std::string why;
      double t;
      if (f.empty()) return where(lineno, n, "time") + ": missing";
      if (!r_.record_time(f, &t, &why)) return where(lineno, n, "time") + ": " + why;
      time.push_back(t);
    }
    if (r_.level_field.n != 0) {
      const size_t n = r_.level_field.n;
      std::string_view f = n <= fields_.size() ? fields_[n - 1] : std::string_view();
      double z;
      if (f.empty()) return where(lineno, n, r_.level_dim) + ": missing";
      if (!parse_number(f, &z))
        return where(lineno, n, r_.level_dim) + ": \"" + shown_text(f) + "\" is not a number";
      level.push_back(z);
    }
    // The record is added last, after all its fields have parsed. If the level is bad, the time
    // already pushed is one too many, but the caller samples only as many entries as there are
    // positions and then clears both vectors.
    b.add_record(l.off, len, sep, v[0], v[1], r_.o.lonlat);
    return "";
  }

  // Entry i belongs to record i of the current batch. Each vector is filled only when its field
  // was asked for, and is cleared whenever the batch is.
  std::vector<double> time, level;

 private:
  static std::string where(size_t lineno, size_t field, std::string_view what) {
    return "standard input line " + std::to_string(lineno) + ", field " + std::to_string(field) +
           " (" + std::string(what) + ")";
  }

  // The header line gives the fields asked for by name their numbers.
  std::string name_fields(std::string_view line, size_t lineno) {
    char sep;
    split_fields(line, &fields_, &sep);
    const std::pair<FieldRef *, const char *> refs[] = {{&r_.time_field, "--time-field"},
                                                        {&r_.level_field, "--level-field"}};
    for (auto [ref, opt] : refs) {
      // An empty name means the field was given by number or not at all.
      if (ref->name.empty()) continue;
      // The first matching column wins. For the header "lat,lon,when", --time-field when gives
      // field 3.
      for (size_t k = 0; k < fields_.size() && ref->n == 0; k++)
        if (unquoted(fields_[k]) == ref->name) ref->n = k + 1;
      if (ref->n == 0)
        return std::string(opt) + " " + ref->name + ": no field of that name in the header " +
               "(standard input line " + std::to_string(lineno) + ")";
      // The same limit that field_or_fail puts on numbers; for a name it can be checked only once
      // the header is read.
      if (ref->n <= 2)
        return std::string(opt) + " " + ref->name + ": field " + std::to_string(ref->n) +
               " holds the position";
    }
    return "";
  }

  RecordRun &r_;
  std::vector<std::string_view> fields_;
};

}  // namespace

// The first separator decides for the whole line: if a comma follows the first field, blanks
// aside, commas split it, otherwise runs of blanks do. "10 , 20" gives "10" and "20", while "10
// 20,5" gives "10" and "20,5". Quotes do not protect a comma.
void split_fields(std::string_view line, std::vector<std::string_view> *fields, char *sep) {
  fields->clear();
  const size_t n = line.size();
  size_t p = 0;
  while (p < n && is_blank(line[p])) p++;
  size_t q = p;
  while (q < n && !is_blank(line[q]) && line[q] != ',') q++;
  size_t r = q;
  while (r < n && is_blank(line[r])) r++;
  *sep = r < n && line[r] == ',' ? ',' : '\t';
  if (*sep == ',') {
    // Empty fields are kept, so that later ones keep their numbers: "10,,5" has three fields, and
    // a comma at the end adds an empty one.
    for (size_t at = p;;) {
      size_t comma = line.find(',', at);
      size_t end = comma == line.npos ? n : comma, b = at;
      while (b < end && is_blank(line[b])) b++;
      size_t e = end;
      while (e > b && is_blank(line[e - 1])) e--;
      fields->push_back(line.substr(b, e - b));
      if (comma == line.npos) return;
      at = comma + 1;
    }
  }
  // Runs of blanks count as one separator, so no field here is empty.
  while (p < n) {
    q = p;
    while (q < n && !is_blank(line[q])) q++;
    fields->push_back(line.substr(p, q - p));
    while (q < n && is_blank(line[q])) q++;
    p = q;
  }
}

// At most 40 bytes, with control characters replaced, so that a message quoting the input stays on
// one short line.
std::string shown_text(std::string_view text) {
  std::string t(text.substr(0, 40));
  for (char &c : t)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return t;
}

// Text of digits alone is a number, so a column whose name is all digits cannot be chosen by name.
// For a name, n stays 0 until the header line is read, which is why a header is required.
FieldRef field_or_fail(const std::string &opt, const std::string &text, size_t header) {
  FieldRef f;
  if (text.empty()) fail(2, opt + ": empty");
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    f.n = count_or_fail(opt, text, 1 << 16);
    if (f.n == 0) fail(2, opt + ": \"0\": fields are numbered from 1");
    if (f.n <= 2) fail(2, opt + ": \"" + text + "\": fields 1 and 2 hold the position");
    return f;
  }
  f.name = text;
  if (header == 0) fail(2, opt + " " + text + ": a field name needs a header line (--header N)");
  return f;
}

// Matching is exact and case-sensitive. 0 means that the unit is unknown, so callers can tell it
// from a length.
double unit_seconds(const std::string &unit) {
  static const std::pair<const char *, double> kUnits[] = {
      {"s", 1},     {"sec", 1},     {"secs", 1},    {"second", 1},  {"seconds", 1},
      {"m", 60},    {"min", 60},    {"mins", 60},   {"minute", 60}, {"minutes", 60},
      {"h", 3600},  {"hr", 3600},   {"hrs", 3600},  {"hour", 3600}, {"hours", 3600},
      {"d", 86400}, {"day", 86400}, {"days", 86400}};
  for (const auto &[name, secs] : kUnits)
    if (unit == name) return secs;
  return 0;
}

// The pattern admits no sign, exponent or blank. "1.5h" gives 5400 seconds; "0s" fails the test
// above 0, and a run of digits too long for a double fails as not finite. The last group is one of
// s, m, h and d, so unit_seconds knows it.
double duration_or_fail(const std::string &text) {
  static const std::regex kDuration("([0-9]+(\\.[0-9]+)?)([smhd])");
  std::smatch m;
  double v = 0;
  if (!std::regex_match(text, m, kDuration) || !parse_number(m[1].str(), &v) || !(v > 0) ||
      !std::isfinite(v))
    fail(2, "--max-gap: \"" + text.substr(0, 40) +
                "\" is not a duration (a number above 0 and s, m, h or d: 90s, 30m, 3h, 1d)");
  return v * unit_seconds(m[3].str());
}

bool RecordRun::record_time(std::string_view text, double *t, std::string *why) {
  double v;
  // Numbers need no library call: with an origin of 100 and a scale of 24, "2" gives 148.
  if (parse_number(text, &v)) {
    *t = origin + v * scale;
    return true;
  }
  // Neighbouring records often repeat a time, so the last date converted is remembered. Only a
  // success is stored; a failed text is never answered from here.
  if (text == last_text_) {
    *t = last_time_;
    return true;
  }
  if (!time_text(text, t, why)) return false;
  last_text_ = text;
  last_time_ = *t;
  return true;
}

// The result starts with a comma, ready to follow the position columns. kinds must come in empty,
// since its size decides below whether the status column needs a suffix; the status columns
// themselves get no kind.
std::string column_names(const RecordRun &r, const std::vector<Report> &reports, bool status,
                         std::vector<ValueKind> *kinds) {
  std::string names;
  const size_t nv = r.variables();
  ValueKind kind;
  for (size_t k = 0; k < nv; k++) {
    names += "," + r.variable(k, &kind);
    kinds->push_back(kind);
  }
  for (size_t k = 0; k < nv; k++)
    for (Report rep : reports) {
      const std::string n = rep == Report::Distance ? "distance" : "time";
      names += "," + (nv > 1 ? n + "_" + r.variable(k, &kind) : n);
      kinds->push_back(ValueKind::Double);
    }
  if (status) {
    // A copy, because names grows in the loop. ",t,u" is cut into "t" and "u" and gains
    // ",status_t,status_u"; a single column gains just ",status".
    const std::string columns = names.substr(1) + ",";
    const bool one = kinds->size() == 1;
    for (size_t at = 0; at < columns.size();) {
      const size_t comma = columns.find(',', at);
      names += one ? std::string(",status") : ",status_" + columns.substr(at, comma - at);
      at = comma + 1;
    }
  }
  return names;
}

void answer_text_records(RecordRun &r, const TextBlock &block, const ValueWriter &w, Output &out) {
  Input in;
  LineReader reader(in, true);
  TextReader parse(r);
  Batch batch;
  BatchValues values;
  // Answers and writes what has been gathered. The text is copied before the reader lets go of it,
  // because the batch refers to its lines by offset. Batch, times and levels are then emptied
  // together, so that their indexes keep matching.
  auto cut = [&] {
    batch.text.assign(in.data(), in.data() + reader.held());
    reader.release();
    const size_t n = batch.lat.size();
    r.sample(n, batch.lat.data(), batch.lon.data(), r.time_field.n ? parse.time.data() : nullptr,
             r.level_field.n ? parse.level.data() : nullptr, &values);
    OutBuf text;
    w.write(batch, values, text);
    out.put(std::string_view(text.data(), text.size()));
    batch = Batch();
    parse.time.clear();
    parse.level.clear();
  };
  // The records before the failing line are answered and written out before the run ends with the
  // error.
  auto stop = [&](int status, const std::string &why) {
    cut();
    out.flush_all();
    fail(status, why);
  };
  LineReader::Line l;
  std::string err;
  for (;;) {
    switch (reader.next(&l, &err)) {
      case LineReader::Got::End:
        // Also writes copied lines that follow the last record.
        return cut();
      case LineReader::Got::Error:
        return stop(1, err);
      case LineReader::Got::TooLong:
        return stop(2, "standard input line " + std::to_string(reader.lineno() + 1) +
                           ": longer than " + std::to_string(kMaxLineBytes) + " bytes");
      case LineReader::Got::Line:
        break;
    }
    std::string bad = parse.add(l, reader.lineno(), batch);
    if (!bad.empty()) return stop(2, bad);
    if (block.full(batch.lat.size(), reader.held())) cut();
  }
}

void answer_binary_records(RecordRun &r, size_t records, Output &out) {
  // A record is as long as its highest field asks for, and at least a position: --time-field 3
  // makes it 24 bytes.
  const size_t k = std::max({size_t{2}, r.time_field.n, r.level_field.n}), bytes = 8 * k;
  const size_t nv = r.variables();
  Input in;
  bool eof = false;
  std::vector<double> lat, lon, time, level;
  BatchValues v;
  while (!eof) {
    while (!eof && in.size() < bytes * records) eof = !in.more();
    // Input ends only while less than a full block is held, so this last pass takes every whole
    // record left.
    const size_t n = std::min(in.size() / bytes, records);
    lat.resize(n), lon.resize(n), time.resize(n), level.resize(n);
    for (size_t i = 0; i < n; i++) {
      const char *p = in.data() + bytes * i;
      const double a = get_le(p), b = get_le(p + 8);
      lat[i] = r.o.lonlat ? b : a;
      lon[i] = r.o.lonlat ? a : b;
      // A binary time is always a number, converted as record_time does for text.
      if (r.time_field.n) time[i] = r.origin + get_le(p + 8 * (r.time_field.n - 1)) * r.scale;
      if (r.level_field.n) level[i] = get_le(p + 8 * (r.level_field.n - 1));
    }
    r.sample(n, lat.data(), lon.data(), r.time_field.n ? time.data() : nullptr,
             r.level_field.n ? level.data() : nullptr, &v);
    for (size_t i = 0; i < n; i++) {
      char *p = out.room(bytes + 8 * nv);
      std::memcpy(p, in.data() + bytes * i, bytes);
      p += bytes;
      // Values lie variable by variable: with n = 100, record 5 of the second variable is at 105.
      for (size_t j = 0; j < nv; j++) p = put_le(p, v.value[j * n + i]);
      out.commit(p);
    }
    // Only now, as the loop above still copies the records from the input buffer.
    in.consume(bytes * n);
  }
  // What remains is shorter than one record. With 24-byte records, 50 bytes give two answers,
  // which are flushed first, and then this error about 2 bytes.
  if (in.size() > 0) {
    out.flush_all();
    fail(2, "standard input: " + std::to_string(in.size()) + " bytes after the last whole record " +
                "(records are " + std::to_string(k) + " 8-byte doubles)");
  }
}

bool SeriesRun::time_text(std::string_view text, double *t, std::string *why) {
  if (!dated(text)) {
    *why = "\"" + shown_text(text) + "\" is neither a number nor an ISO 8601 date-time";
    return false;
  }
  const std::string when(text);
  // The first series converts for all of them, since sample() hands every series the same times.
  if (bw_series_time(series[0]->s, when.c_str(), t) != 0) {
    // The library's message begins with the text itself: keep its reason.
    std::string m = bw_series_last_error(series[0]->s);
    // Skips the quote, colon and blank that end the quoted text; a message without them is shown
    // whole.
    const size_t at = m.find("\": ");
    *why = "\"" + shown_text(text) + "\": " + (at == m.npos ? m : m.substr(at + 3));
    return false;
  }
  return true;
}

// Variable k fills entries k * n to k * n + n - 1 of value and status. With no records the arrays
// are emptied and the library is not called.
void SeriesRun::sample(size_t n, const double *lat, const double *lon, const double *time,
                       const double *level, BatchValues *v) {
  const size_t nv = series.size();
  v->n = n;
  v->value.resize(n * nv);
  v->status.resize(n * nv);
  if (n == 0) return;
  std::vector<double> same;
  // One fixed time replaces any times passed in. The vector is declared outside this block because
  // time points into it during the loop below.
  if (fixed_time) {
    same.assign(n, fixed);
    time = same.data();
  }
  const int m = method == Method::Bilinear ? BW_BILINEAR : BW_NEAREST;
  for (size_t k = 0; k < nv; k++)
    if (bw_series_sample(series[k]->s, m, n, lat, lon, time, level, v->value.data() + k * n,
                         v->status.data() + k * n) != 0)
      fail(1, bw_series_last_error(series[k]->s));
}

void run_series_text(SeriesRun &r, ValueWriter &w, Output &out) {
  TextBlock block;
  block.bytes = block_bytes();
  // For two variables this is 160 + 2 * 24 = 208 bytes a record, besides its text.
  block.per_record = kRecordBytes + kVariableBytes * r.series.size();
  block.text_copies = kTextCopies;
  answer_text_records(r, block, w, out);
}

void run_series_binary(SeriesRun &r, Output &out) {
  // With three fields and one variable a record takes 2 * 24 + 8 + 160 + 24 = 240 bytes, so 64 MiB
  // hold 279620 records. The minimum of 1 matters: with blocks of 0 records the reading loop would
  // never reach the end of input.
  const size_t bytes = 8 * std::max({size_t{2}, r.time_field.n, r.level_field.n});
  const size_t nv = r.series.size();
  // A record as read and as written, and what it takes besides.
  answer_binary_records(r,
                        std::max<size_t>(1, block_bytes() / (2 * bytes + 8 * nv + kRecordBytes +
                                                             kVariableBytes * nv)),
                        out);
}

}  // namespace bwcli
