// The reader of the metadata query's output. One query prints one record per
// package; fields and lists are framed by control characters that package
// texts do not hold, so a value may hold ';', line feeds or nothing at all.
#ifndef INST_RPM_MDATA_PARSE_H
#define INST_RPM_MDATA_PARSE_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace inst::rpm {

// Scalar keys of a record, in the order the query prints them.
inline constexpr const char *kMdataKeys[] = {
    "SUPPCARDS",        "PREFIXES",     "NAME",           "VERSION",        "RELEASE",  "OS",       "PACKAGE_TYPE",
    "PACKAGE_PRESENCE", "RESTART_TYPE", "INSTALL_METHOD", "PARENT_VERSION", "PIPD",     "PLATFORM", "ARCH",
    "BUILDTIME",        "YKVRELEASE",   "BUILDHOST",      "BUILDUSER",      "CARDTYPE", "LICENSE",  "VENDOR",
    "SUMMARY",          "DESCRIPTION"};
inline constexpr size_t kMdataKeyCount = sizeof kMdataKeys / sizeof kMdataKeys[0];
inline constexpr size_t kBuildtimeIndex = 14;

// The largest query output read (a batch of many packages with long lists).
inline constexpr size_t kMdataOutputMax = 256u << 20;

struct ParsedMdata {
  std::string values[kMdataKeyCount];  // as printed, in kMdataKeys order
  uint64_t buildtime = 0;
  // Lines as rpm prints them with -qR, --obsoletes, --provides, --conflicts,
  // each with its line feed.
  std::vector<std::string> requires_lines, obsoletes_lines, provides_lines, conflicts_lines;
};

struct ParsedOutput {
  std::vector<ParsedMdata> records;
  std::string error;  // the first error; records after it are not read
};

// A decimal of at most 20 digits that fits 64 bits; nothing else.
bool ParseU64(std::string_view s, uint64_t &out);

// The --queryformat text (raw control characters; single-quote safe).
const std::string &MdataQueryFormat();

// Reads every record of text. A record that does not parse ends the reading.
ParsedOutput ParseMdataOutput(std::string_view text);

// The scalar part of a record as one readable line "KEY;value;KEY;value;...",
// for the log.
std::string ScalarLine(const ParsedMdata &md);

// A provides line split at white space into name, operator and version; a
// missing token is "".
void SplitProvideLine(std::string_view line, std::string &name, std::string &relop, std::string &version);

}  // namespace inst::rpm

#endif
