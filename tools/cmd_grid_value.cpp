// brindlewick grid value: values at positions, as a table tool. Records come
// from the command line, from text lines or from binary records on standard
// input; every input line goes out again with one value per variable added.
#include <algorithm>
#include <memory>

#include "grid_series_cli.h"
#include "grid_swath_value.h"
#include "grid_value.h"

namespace bwcli {
namespace {

// Gives the reports in the order typed, which run_modern keeps for the added columns:
// "time,distance" gives Time, then Distance. A repeated word such as "time,time" ends the run with
// status 2.
std::vector<Report> parse_report(const std::string &text) {
  std::vector<Report> r;
  for (const std::string &w : classic_names({text})) {
    // Any word but distance becomes Time here, a misspelt one too, so the test below must look at
    // the word itself before k is stored.
    const Report k = w == "distance" ? Report::Distance : Report::Time;
    if ((w != "distance" && w != "time") || std::find(r.begin(), r.end(), k) != r.end())
      fail(2, "--report: \"" + text.substr(0, 40) +
                  "\" is not a list of distance and time, each at most once");
    r.push_back(k);
  }
  return r;
}

// A null pos selects standard input; otherwise pos points to two strings in the order typed. Both
// ways share the samplers, column names and writer built first.
int run_modern(const ValueOptions &o, const PositionOptions &po, const std::string *pos) {
  RecordPlan plan;
  // Zero stands for a radius that was not given.
  const double radius = po.radius.empty() ? 0 : parse_length("--radius", po.radius);
  std::vector<std::unique_ptr<Sampler>> samplers = open_samplers(o, &plan, po.lat, po.lon, radius);
  // Report columns follow the values, one per report and variable.
  const size_t nvars = samplers.size();
  // The loop stops at nvars, taken before it began, because its body appends to samplers. The
  // appended samplers hold plain pointers to the variables' samplers; these stay valid when the
  // vector grows, since only the unique_ptrs move.
  for (size_t k = 0; k < nvars && !po.reports.empty(); k++) {
    if (!samplers[k]->swath())
      fail(1, o.file + ": variable " + samplers[k]->name() +
                  ": --report needs 2-D positions (a curvilinear grid or a swath)");
    for (Report r : po.reports) samplers.push_back(std::make_unique<Sampler>(samplers[k].get(), r));
  }
  std::string names;
  std::vector<ValueKind> kinds;
  // Names start with a comma so that they can follow existing columns. With several variables a
  // report column also carries its variable's name: for variables a and b and two reports, index 4
  // gives (4 - 2) / 2 = 1, so it belongs to b.
  for (size_t k = 0; k < samplers.size(); k++) {
    const std::string &n = samplers[k]->name();
    names +=
        "," +
        (k >= nvars && nvars > 1 ? n + "_" + samplers[(k - nvars) / po.reports.size()]->name() : n);
    kinds.push_back(samplers[k]->kind());
  }
  if (o.status) {
    // A copy, because names grows in the loop. The leading comma goes and a closing one is added,
    // so every name ends at a comma and find always succeeds: ",a,b" becomes "a,b," and names ends
    // as ",a,b,status_a,status_b".
    const std::string columns = names.substr(1) + ",";
    for (size_t at = 0; at < columns.size();) {
      const size_t comma = columns.find(',', at);
      names += samplers.size() == 1 ? std::string(",status")
                                    : ",status_" + columns.substr(at, comma - at);
      at = comma + 1;
    }
  }
  BatchSampler sampler(samplers, o.method == "bilinear" ? Method::Bilinear : Method::Nearest);
  std::unique_ptr<ValueWriter> writer =
      o.binary ? binary_writer() : text_writer(o, std::move(kinds), names);
  Output out;
  if (pos) {
    double a, b;
    // The labels follow the typed order, so an error names the argument that was wrong under
    // --lonlat too.
    const char *what[2] = {o.lonlat ? "LON" : "LAT", o.lonlat ? "LAT" : "LON"};
    for (int k = 0; k < 2; k++)
      if (!parse_number(pos[k], k == 0 ? &a : &b))
        fail(2, std::string(what[k]) + ": \"" + pos[k] + "\" is not a number");
    // A single position becomes a batch of one record and takes the same sampler and writer as
    // streamed input. Its text is the two arguments as typed, joined by a tab; a and b stay in
    // typed order and o.lonlat tells which is the longitude.
    Batch one;
    std::string line = pos[0] + "\t" + pos[1];
    one.text.assign(line.begin(), line.end());
    one.add_record(0, line.size(), '\t', a, b, o.lonlat);
    BatchValues v;
    sampler.sample(one, &v);
    OutBuf text;
    writer->write(one, v, text);
    out.put(std::string_view(text.data(), text.size()));
    out.flush_all();
    return 0;
  }
  if (o.binary)
    run_binary_records(o, plan, sampler, *writer, out);
  else
    run_text_records(o, plan, sampler, *writer, out);
  // This has to come before end_after_output, after which nothing more would be written.
  out.flush_all();
  // Every record is written: the grids, their blocks and the worker threads
  // need no tearing down (a few milliseconds) before the process ends.
  end_after_output(0);
  return 0;
}

// Settles which options may go together, then hands over to the classic, series or single-file
// path. split_arguments must run first: the file name and the position read below come from it.
int run_grid_value(ValueOptions &o, SeriesOptions &so, PositionOptions &po, CLI::App *value) {
  split_arguments(value, so, &o);
  const bool has_pos = so.has_lat;
  if (has_pos && !so.has_lon) fail(2, "LON is required with LAT");
  if (o.bilinear) {
    // count tells a typed --method from the default, so --bilinear alone is accepted but --method
    // nearest --bilinear is refused.
    if (value->count("--method") > 0 && o.method != "bilinear")
      fail(2, "--bilinear contradicts --method " + o.method);
    o.method = "bilinear";
  }
  if (has_pos && o.binary) fail(2, "--binary reads standard input: give no LAT LON");
  if (o.binary && o.header > 0) fail(2, "--header does not apply to --binary records");
  // Refuses empty names in a list: ",a", "a," and "a,,b" all fail.
  for (const std::string &v : o.vars)
    if (v.empty() || v.front() == ',' || v.back() == ',' || v.find(",,") != std::string::npos)
      fail(2, "--var: \"" + v + "\" is not a name or a comma-separated list of names");
  if (o.classic) {
    if (so.series) fail(2, "--classic reads one file, without the options of a series");
    // Options are refused when typed, whatever their value, even one equal to the default.
    for (const char *opt :
         {"--index", "--time", "--raw", "--binary", "--lonlat", "--header", "--nodata", "--status",
          "--budget", "--lat", "--lon", "--radius", "--report"})
      if (value->count(opt) > 0) fail(2, std::string(opt) + " is not available with --classic");
    if (o.vars.size() > 1) fail(2, "--classic reads one variable: give --var once");
    // Left empty when no position was given. The latitude is always first here, as --lonlat was
    // refused above.
    std::vector<double> pos;
    if (has_pos) {
      pos.resize(2);
      if (!parse_number(o.first, &pos[0])) fail(2, "LAT: \"" + o.first + "\" is not a number");
      if (!parse_number(o.second, &pos[1])) fail(2, "LON: \"" + o.second + "\" is not a number");
    }
    return run_classic(o, pos);
  }
  // The word goes into output lines, where a line end would split one record into two.
  if (o.nodata.find_first_of("\n\r") != std::string::npos || o.nodata.size() > 64)
    fail(2, "--nodata: one short word without line ends");
  check_sample_options(o.index, o.time, value->count("--time") > 0);
  o.budget_given = value->count("--budget") > 0;
  // Called only for its check; the result is dropped. The radius below is likewise parsed again in
  // run_modern, so a bad value fails before a file is opened.
  if (o.budget_given) bytes_or_fail("--budget", o.budget);
  if (!po.radius.empty()) parse_length("--radius", po.radius);
  if (value->count("--report") > 0) po.reports = parse_report(po.report);
  if (!po.reports.empty() && o.binary) fail(2, "--report does not apply to --binary records");
  if (so.series) {
    // True means the matchup did the whole job. It is asked first because it takes the position
    // options, which the series path below refuses.
    if (run_swath_matchup(o, so, po, value)) return 0;
    for (const char *opt : {"--lat", "--lon", "--radius", "--report"})
      if (value->count(opt) > 0) fail(2, std::string(opt) + " is not available for a series");
    return run_series_value(o, so, value);
  }
  require_readable(o.file);
  std::string pos[2] = {o.first, o.second};
  return run_modern(o, po, has_pos ? pos : nullptr);
}

}  // namespace

// The parser keeps references to the option fields and fills them after this function has
// returned. The shared pointers captured by the returned callback keep those fields alive until it
// runs.
Command add_grid_value(CLI::App &grid) {
  auto o = std::make_shared<ValueOptions>();
  auto so = std::make_shared<SeriesOptions>();
  auto po = std::make_shared<PositionOptions>();
  CLI::App *value = grid.add_subcommand(
      "value",
      "Values at LAT LON, or for every record of standard input: each line comes back with one "
      "value per variable added");
  value->add_option("FILE", so->file, "grid file (the first of a series)");
  // Files and position arrive in one list, which split_arguments separates later.
  value->add_option("MORE", so->args,
                    "further files of a series, then LAT LON: latitude and longitude in degrees "
                    "(longitude first with --lonlat; without LAT LON: read standard input)");
  add_var_option(value, o->vars);
  // Other words are refused while parsing, so run_modern can treat whatever is not bilinear as
  // nearest.
  value->add_option("--method", o->method, "nearest (default) or bilinear")
      ->check(CLI::IsMember({"nearest", "bilinear"}));
  value->add_flag("--bilinear", o->bilinear, "the same as --method bilinear");
  value->add_flag("--lonlat", o->lonlat, "records (and LAT LON) give the longitude first");
  add_count_option(value, "--header", o->header,
                   "copy the first N lines unchanged (a CSV header gets "
                   "the new column names)");
  value->add_option("--nodata", o->nodata, "text for a position without a value (default NaN)");
  value->add_flag("--status", o->status, "add a column saying ok, fill or outside");
  value->add_flag("--binary", o->binary,
                  "records of two little-endian doubles in; the two and one double per variable "
                  "out (NaN without a value)");
  add_index_option(value, o->index, "DIM=I: fix a leading dimension (repeatable)");
  value->add_option("--time", o->time,
                    "interpolate in time to WHEN (ISO 8601, or a number in the file's units)");
  value
      ->add_option("--budget", o->budget,
                   "bytes of decoded grid held in memory (k, M or G: binary multiples; default: "
                   "the whole grid when it takes at most a quarter of the memory)")
      ->type_name("BYTES");
  value->add_flag("--raw", o->raw, "stored values, without scale_factor and add_offset");
  value->add_flag("--classic", o->classic,
                  "the classic look-ups and their output (lat lon value|fill|outside)");
  add_series_options(value, *so, true);
  add_position_options(value, po->lat, po->lon);
  value->add_option("--radius", po->radius,
                    "radius of influence on 2-D positions: LENGTH in metres, or with m or km "
                    "(default: 1.5 times the pixel's largest distance to its neighbours)");
  value->add_option("--report", po->report,
                    "distance,time: add columns with the distance in metres to the pixel that "
                    "answered and its time in the file's units (2-D positions)");
  return {value, [o, so, po, value] { return run_grid_value(*o, *so, *po, value); }};
}

}  // namespace bwcli
