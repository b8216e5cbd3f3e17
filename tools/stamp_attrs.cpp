/*
 * Plans and writes a fixed set of netCDF global attributes, and formats the history line of a
 * command. stamp_attributes opens the file, looks up what is already there, gathers the
 * differences in a list and starts writing when that list is complete, so a failed lookup or a
 * refused history leaves the attributes as they were. find and put end the process on a netCDF
 * error, while numbers, which feeds messages, shows a question mark instead. restamp_date_created
 * works on a file its caller has open and does not close it.
 */
#include "stamp_attrs.h"

#include <netcdf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cli.h"

namespace bwcli {
namespace {

struct Setting {
  const char *name, *value;
};

// In the order set_global_attrs writes them; the DOI pair, history and
// date_created follow.
const Setting kSettings[] = {
    {"institution", BW_INSTITUTION},
    {"license", BW_LICENSE_URL},
    {"project", BW_PROJECT},
    {"naming_authority", BW_NAMING_AUTHORITY},
    {"creator_name", BW_CREATOR_NAME},
    {"creator_email", BW_CREATOR_EMAIL},
    {"creator_url", BW_CREATOR_URL},
    {"publisher_name", BW_PUBLISHER_NAME},
    {"publisher_email", BW_CREATOR_EMAIL},
    {"publisher_url", BW_CREATOR_URL},
    {"keywords_vocabulary", BW_KEYWORDS_VOCABULARY},
    {"Conventions", "CF-1.8 ACDD-1.3"},
    {"standard_name_vocabulary", "CF Standard Name Table v79"},
};

// An attribute as found: its text when it is text (char, or one string),
// otherwise its values as shown in a message.
struct Found {
  // text covers char data and a single string alike; string_type is set only together with it and
  // lets put write the same storage type back. For other types value is a display form and must
  // not be compared or written as text.
  bool exists = false, text = false, string_type = false;
  std::string value;
};

// saved is errno as it stood right after the failing call, handed over before building the message
// can change it.
[[noreturn]] void nc_failed(const std::string &shown, int status, int saved) {
  fail_now(1, shown + ": " + nc_cause(status, saved));
}

std::string quoted(const std::string &s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c == '\t') {
      q += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // The escape has three octal digits even for small values, so a digit that follows cannot
      // join it: byte 7 before "1" gives \0071.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

// Seventeen significant digits tell any two doubles apart. A float is widened first, so 0.1 stored
// as a float shows as 0.10000000149011612.
std::string numbers(int ncid, const char *name, nc_type type, size_t len) {
  std::string out;
  char buf[40];
  if (type == NC_FLOAT || type == NC_DOUBLE) {
    std::vector<double> v(len);
    if (nc_get_att_double(ncid, NC_GLOBAL, name, v.data()) != NC_NOERR) return "?";
    for (size_t i = 0; i < len; i++) {
      std::snprintf(buf, sizeof buf, "%.17g", v[i]);
      out += (i ? ", " : "") + std::string(buf);
    }
  } else if (type == NC_UINT64) {
    // Unsigned 64-bit values need their own branch: those above 9223372036854775807 do not fit the
    // long long used for the other integers.
    std::vector<unsigned long long> v(len);
    if (nc_get_att_ulonglong(ncid, NC_GLOBAL, name, v.data()) != NC_NOERR) return "?";
    for (size_t i = 0; i < len; i++) out += (i ? ", " : "") + std::to_string(v[i]);
  } else if (type >= NC_BYTE && type <= NC_INT64 && type != NC_CHAR) {
    std::vector<long long> v(len);
    if (nc_get_att_longlong(ncid, NC_GLOBAL, name, v.data()) != NC_NOERR) return "?";
    for (size_t i = 0; i < len; i++) out += (i ? ", " : "") + std::to_string(v[i]);
  } else {
    // String attributes without exactly one element and user-defined types end up here, shown by
    // count and type number.
    out = "(" + std::to_string(len) + " values of type " + std::to_string(type) + ")";
  }
  return out;
}

// A missing attribute is an ordinary answer (exists stays false); any other error ends the
// process.
Found find(int ncid, const char *name, const std::string &shown) {
  Found f;
  nc_type type = NC_NAT;
  size_t len = 0;
  int st = nc_inq_att(ncid, NC_GLOBAL, name, &type, &len);
  if (st == NC_ENOTATT) return f;
  if (st != NC_NOERR) nc_failed(shown, st, errno);
  f.exists = true;
  if (type == NC_CHAR) {
    f.text = true;
    // netCDF copies len characters and adds no terminator, so the buffer is sized beforehand; a
    // length of zero is not read at all.
    f.value.resize(len);
    if (len && (st = nc_get_att_text(ncid, NC_GLOBAL, name, &f.value[0])) != NC_NOERR)
      nc_failed(shown, st, errno);
    // Text stored with its C terminator compares as the text itself.
    while (!f.value.empty() && f.value.back() == '\0') f.value.pop_back();
  } else if (type == NC_STRING && len == 1) {
    char *s = nullptr;
    if ((st = nc_get_att_string(ncid, NC_GLOBAL, name, &s)) != NC_NOERR)
      nc_failed(shown, st, errno);
    f.text = f.string_type = true;
    // netCDF allocated the string, so it is copied before nc_free_string releases it; a null
    // string counts as empty text.
    f.value = s ? s : "";
    nc_free_string(1, &s);
  } else {
    // text stays false here, which is why stamp_attributes refuses a history held as numbers or as
    // several strings.
    f.value = numbers(ncid, name, type, len);
  }
  return f;
}

void put(int ncid, const char *name, const std::string &value, bool string_type,
         const std::string &shown) {
  int st;
  if (string_type) {
    const char *p = value.c_str();
    // The status of the delete is ignored because an attribute that is absent needs no removal;
    // the write that follows decides the outcome.
    nc_del_att(ncid, NC_GLOBAL, name);
    st = nc_put_att_string(ncid, NC_GLOBAL, name, 1, &p);
  } else {
    st = nc_put_att_text(ncid, NC_GLOBAL, name, value.size(), value.data());
  }
  if (st != NC_NOERR) nc_failed(shown, st, errno);
}

bool kept(const StampPlan &plan, const std::string &name) {
  return std::find(plan.keep.begin(), plan.keep.end(), name) != plan.keep.end();
}

}  // namespace

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[40];
  if (gmtime_r(&now, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    fail(1, "the current time cannot be formatted");
  return text;
}

std::string shell_quote(const std::string &arg) {
  if (arg.empty()) return "''";
  // One pass picks the quoting form. Bytes from 0x80 up are neither plain nor control, so a UTF-8
  // name goes into single quotes unchanged.
  bool plain = true, control = false;
  for (unsigned char c : arg) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string("_@%+=:,./-").find(static_cast<char>(c)) != std::string::npos;
    plain = plain && safe;
    control = control || c < 0x20 || c == 0x7f;
  }
  if (plain) return arg;
  std::string q;
  if (!control) {
    q = "'";
    // Single quotes cannot hold a quote, so the string is closed, an escaped quote added and the
    // string reopened: it's becomes 'it'\''s'.
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  q = "$'";
  for (unsigned char c : arg) {
    if (c == '\'' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c == '\t') {
      q += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "'";
}

std::string command_entry(int argc, char **argv, const std::string &when) {
  std::string entry = when + ":";
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (i == 0) {
      // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
      // kept. A name ending in a slash leaves nothing and falls back to kProg.
      arg = arg.substr(arg.find_last_of('/') + 1);
      if (arg.empty()) arg = kProg;
    }
    entry += " " + shell_quote(arg);
  }
  return entry;
}

// The order is the one stamp_attributes plans in. An attribute added there outside kSettings must
// be added here too.
std::vector<std::string> stamp_attribute_names() {
  std::vector<std::string> names;
  for (const Setting &s : kSettings) names.push_back(s.name);
  for (const char *n :
       {"identifier_product_doi_authority", "identifier_product_doi", "history", "date_created"})
    names.push_back(n);
  return names;
}

std::vector<std::string> stamp_attributes(const std::string &path, const std::string &shown,
                                          const StampPlan &plan) {
  struct Change {
    std::string name, value;
    bool string_type = false;
  };
  int ncid = -1;
  // Cleared so that an error number left by earlier work is not passed on as the cause of a failed
  // open.
  errno = 0;
  int st = nc_open(path.c_str(), NC_WRITE, &ncid);
  if (st != NC_NOERR) nc_failed(shown, st, errno);
  std::vector<Change> todo;
  std::vector<std::string> report;
  auto plan_text = [&](const std::string &name, const std::string &value) {
    if (kept(plan, name)) return;
    const Found old = find(ncid, name.c_str(), shown);
    // A number that prints like the wanted text still counts as different, because text must be
    // true. An attribute that was absent is written but not reported.
    if (old.exists && old.text && old.value == value) return;
    if (old.exists)
      report.push_back(name + " changed from " + (old.text ? quoted(old.value) : old.value) +
                       " to " + quoted(value));
    todo.push_back({name, value, false});
  };
  for (const Setting &s : kSettings) plan_text(s.name, s.value);
  if (!plan.doi.empty()) {
    plan_text("identifier_product_doi_authority", BW_DOI_AUTHORITY);
    plan_text("identifier_product_doi", plan.doi);
  }
  if (!plan.history_entry.empty() && !kept(plan, "history")) {
    const Found old = find(ncid, "history", shown);
    if (old.exists && !old.text) {
      close_or_fail(ncid, shown);  // nothing written yet
      fail(1, shown + ": the history attribute is not text (" + old.value + "); not changed");
    }
    // History keeps its storage type and stays out of the report, since its old lines are extended
    // and not lost. Without old text no newline is added, so the entry does not end in an empty
    // line.
    todo.push_back({"history", plan.history_entry + (old.value.empty() ? "" : "\n" + old.value),
                    old.string_type});
  }
  plan_text("date_created", plan.when);
  for (const Change &c : todo) put(ncid, c.name.c_str(), c.value, c.string_type, shown);
  close_or_fail(ncid, shown);
  return report;
}

void restamp_date_created(int ncid, const std::string &when, const std::string &shown) {
  nc_type type = NC_NAT;
  size_t len = 0;
  // An absent date_created is not created, and one held as a string type or as numbers is left
  // alone.
  if (nc_inq_att(ncid, NC_GLOBAL, "date_created", &type, &len) != NC_NOERR || type != NC_CHAR)
    return;
  std::string old(len, '\0');
  if (len && nc_get_att_text(ncid, NC_GLOBAL, "date_created", &old[0]) != NC_NOERR) return;
  const bool terminated = !old.empty() && old.back() == '\0';
  // terminated counts as one extra byte, the zero that c_str() supplies: a 20-character time
  // replacing a terminated one is written as 21 bytes.
  const int st =
      nc_put_att_text(ncid, NC_GLOBAL, "date_created", when.size() + terminated, when.c_str());
  if (st != NC_NOERR) fail_now(1, shown + ": date_created: " + nc_strerror(st));
}

}  // namespace bwcli
