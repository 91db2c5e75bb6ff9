// Reader of the metadata query's output: key by key, empty values accepted,
// 64-bit build times, the first error kept.
#include "rpm/mdata_parse.h"

#include <ctype.h>
#include <string.h>

namespace inst::rpm {
namespace {

// The query format and its reader are built from the same marks and key order, so what rpm prints
// is what the parser expects. MdataQueryFormat supplies the text for rpm; ParseMdataOutput cuts
// the answer at each start mark and hands every piece to ParseRecord, which consumes the fields
// strictly in order. A new key or list therefore needs its tag at the same index.
constexpr char kRecordStart = '\x1d';
constexpr char kFieldEnd = '\x1c';

// rpm tags behind the keys of kMdataKeys.
constexpr const char *kTags[kMdataKeyCount] = {
    "SUPPCARDS",   "PREFIXES",      "NAME",          "VERSION", "RELEASE", "VMTYPE",  "PACKAGETYPE", "PACKAGEPRESENCE",
    "RESTARTTYPE", "Installmethod", "PARENTVERSION", "PIPD",    "VEXILHW", "ARCH",    "BUILDTIME",   "YKVRELEASE",
    "BUILDHOST",   "PACKAGER",      "CARDTYPE",      "LICENSE", "VENDOR",  "SUMMARY", "DESCRIPTION"};

constexpr const char *kListKeys[4] = {"REQUIRES", "OBSOLETES", "PROVIDES", "CONFLICTS"};
// Paired by index with kListKeys, whose order must also match the list pointers in ParseRecord.
constexpr const char *kListTags[4] = {"REQUIRENEVRS", "OBSOLETENEVRS", "PROVIDENEVRS", "CONFLICTNEVRS"};

std::string BuildFormat() {
  std::string f(1, kRecordStart);
  for (size_t i = 0; i < kMdataKeyCount; ++i) {
    f += kMdataKeys[i];
    f += ";%{";
    f += kTags[i];
    f += "}";
    f += kFieldEnd;
  }
  for (size_t i = 0; i < 4; ++i) {
    f += kListKeys[i];
    f += ";[%{";
    f += kListTags[i];
    // The doubled backslash leaves the escape for rpm to expand, once per list element inside the
    // brackets.
    f += "}\\n]";
    f += kFieldEnd;
  }
  f += "\\n";
  return f;
}

// Each piece keeps its line feed, and a last piece without one still counts: "a\nb" gives "a\n"
// and "b", while empty text gives no lines.
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    const size_t n = nl == std::string_view::npos ? s.size() : nl + 1;
    out.emplace_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// One record body (behind its start mark). "" or what is wrong.
std::string ParseRecord(std::string_view body, ParsedMdata &md) {
  // Takes one "KEY;value" field off the front of body. The value is a view into the query text, so
  // callers copy what they keep.
  auto field = [&](const char *key, std::string_view &value) -> std::string {
    const size_t klen = strlen(key);
    // The size test makes body[klen] valid, and the ';' test stops a longer key with the same
    // beginning from matching.
    if (body.size() <= klen || body.compare(0, klen, key) != 0 || body[klen] != ';') {
      return std::string("expected key ") + key;
    }
    body.remove_prefix(klen + 1);
    const size_t end = body.find(kFieldEnd);
    if (end == std::string_view::npos) return std::string("unterminated value of ") + key;
    value = body.substr(0, end);
    body.remove_prefix(end + 1);
    return "";
  };
  for (size_t i = 0; i < kMdataKeyCount; ++i) {
    std::string_view v;
    if (std::string err = field(kMdataKeys[i], v); !err.empty()) return err;
    md.values[i] = v;
  }
  // An absent build time prints "(none)" and counts as 0.
  const std::string &bt = md.values[kBuildtimeIndex];
  // Other scalars may be empty, but an empty build time is an error because ParseU64 refuses it.
  if (bt != "(none)" && !ParseU64(bt, md.buildtime)) return "BUILDTIME is not a decimal number";
  std::vector<std::string> *lists[4] = {&md.requires_lines, &md.obsoletes_lines, &md.provides_lines,
                                        &md.conflicts_lines};
  for (size_t i = 0; i < 4; ++i) {
    std::string_view v;
    if (std::string err = field(kListKeys[i], v); !err.empty()) return err;
    *lists[i] = Lines(v);
  }
  // The line feed is the one that ends the query format.
  if (body != "\n" && !body.empty()) return "trailing text after the record";
  return "";
}

}  // namespace

// On failure out keeps its old value.
bool ParseU64(std::string_view s, uint64_t &out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap: after 1844674407370955161 a final 5 gives
    // UINT64_MAX and passes, a final 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

const std::string &MdataQueryFormat() {
  static const std::string format = BuildFormat();
  return format;
}

// Empty text is no error and gives no records. After an error the records already read stay in the
// result, so callers must look at error too.
ParsedOutput ParseMdataOutput(std::string_view text) {
  ParsedOutput out;
  if (text.size() > kMdataOutputMax) {
    out.error = "query output too large";
    return out;
  }
  if (text.empty()) return out;
  if (text.front() != kRecordStart) {
    out.error = "output does not start with a record";
    return out;
  }
  text.remove_prefix(1);
  while (true) {
    const size_t next = text.find(kRecordStart);
    // For the last record next is npos, and substr then takes all the rest.
    const std::string_view body = text.substr(0, next);
    ParsedMdata md;
    if (std::string err = ParseRecord(body, md); !err.empty()) {
      out.error = "record " + std::to_string(out.records.size() + 1) + ": " + err;
      return out;
    }
    out.records.push_back(std::move(md));
    if (next == std::string_view::npos) break;
    text.remove_prefix(next + 1);
  }
  return out;
}

std::string ScalarLine(const ParsedMdata &md) {
  std::string line;
  for (size_t i = 0; i < kMdataKeyCount; ++i) {
    line += kMdataKeys[i];
    line += ';';
    line += md.values[i];
    line += ';';
  }
  return line;
}

// "libfoo = 1.2-3\n" gives "libfoo", "=" and "1.2-3"; further tokens are ignored. The outputs are
// cleared first, so line must not view into any of them.
void SplitProvideLine(std::string_view line, std::string &name, std::string &relop, std::string &version) {
  std::string *tok[3] = {&name, &relop, &version};
  for (auto *t : tok) t->clear();
  size_t k = 0;
  size_t i = 0;
  while (k < 3) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
    tok[k++]->assign(line.substr(start, i - start));
  }
}

}  // namespace inst::rpm
