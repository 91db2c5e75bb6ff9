// Stand-in for the installation tool chain's scripts that answer from a table
// (get_rpms.py, pkg_hook.py, install-functions.py): installed under each of
// those names, it records every call and prints the answer the test set. The
// tool is the base name of the path it was started by.
//
//   $INSTALL_TOOLS_RECORD (default /tmp/install-tools.record): one line per call,
//     "<tool> <arguments joined by blanks>" (exit 1 when it cannot be written).
//   $INSTALL_TOOLS_ANSWERS (default /tmp/install-tools.answers): lines
//     "<tool> <arguments joined by blanks>\t<exit code>\t<output>", where the
//     output's "\n" stands for a line break. The first line whose words match the
//     call exactly answers it; a call without a line prints nothing and exits 0.
//     Lines end at any of Python's line breaks ("\r", "\v", "\f", "\x1c"...);
//     the exit code is a decimal integer, white space around it allowed, taken
//     modulo 256 (exit 1 after the output when it is none).
//
// install-functions.py answers these calls itself when the table has no line:
// get_platform_name prints $PLATFORM_NAME; get_installed_rpm_list prints the
// installed packages as NAME-VERSION-RELEASE words on one line;
// check_iso_isgiso IMAGE prints 12345 unless the image holds /giso_info.txt
// (then 1); get_giso_rpm_path FILE prints the number of a "GISO_LAYOUT: N" line
// of FILE (exit 1 without one); check_rpm_supports_custom_tags RPM prints 1 when
// the package's GROUP carries custom tags ("<group>,Key:value;"), else 0;
// get_rpm_release RPM prints the package's release ("failed" when rpm cannot
// read it). rpm and isoinfo that cannot be started end it with exit 1.
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin_run.h"

namespace {

using inst_standin::Ended;

// The lines of a text as Python reads a text file and splits it: "\r\n",
// "\r", "\n", "\v", "\f", "\x1c", "\x1d", "\x1e", U+0085, U+2028 and U+2029 end
// a line (the empty lines this adds match no call).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t brk = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      brk = 1;
    } else if (c == 0xc2 || c == 0xe2) {
      char32_t cp = 0;
      const size_t n = inst_standin::DecodeUtf8(text, i, cp);
      if (n != 0 && (cp == 0x85 || cp == 0x2028 || cp == 0x2029)) brk = n;
    }
    if (brk == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(begin, i - begin));
    i += brk;
    begin = i;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// Python's int() of a decimal text, as an exit status (the low byte; 255 when
// it exceeds a long). Nothing when it is no integer.
std::optional<int> ExitCode(std::string_view text) {
  text = inst_standin::StripSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  bool big = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] != '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > (static_cast<unsigned __int128>(1) << 64)) big = true, value = static_cast<unsigned __int128>(1) << 64;
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (big || value > limit || (!negative && value == limit)) return 255;
  const long long v = negative ? -static_cast<long long>(value - 1) - 1 : static_cast<long long>(value);
  return static_cast<int>(v & 0xff);
}

// "\n" (backslash, n) in a table's output as a line break.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool Print(std::string_view text) { return inst_standin::WriteOut(std::string(text) + "\n"); }

// Runs a command for its output; false, said on standard error, when it
// cannot be started.
bool RunFor(const std::vector<std::string> &argv, bool quiet_stderr, Ended &ended) {
  std::string why;
  if (inst_standin::Run(argv, quiet_stderr, ended, &why)) return true;
  fprintf(stderr, "%s\n", why.c_str());
  return false;
}

// The answers install-functions.py gives without a table line: the exit
// code, -1 when the output could not be written.
int Builtin(const std::vector<std::string> &args) {
  if (args.size() == 1 && args[0] == "get_platform_name") {
    const char *name = getenv("PLATFORM_NAME");
    return Print(name == nullptr ? "" : name) ? 0 : -1;
  }
  if (args.size() == 2 && args[0] == "check_iso_isgiso") {
    Ended info;
    if (!RunFor({"isoinfo", "-R", "-i", args[1], "-x", "/giso_info.txt"}, true, info)) return 1;
    return Print(info.out.empty() ? "12345" : "1") ? 0 : -1;
  }
  if (args.size() == 2 && args[0] == "get_giso_rpm_path") {
    std::string text;
    if (!inst_standin::ReadFile(args[1], text)) return 1;
    size_t begin = 0;
    while (begin < text.size()) {
      size_t end = text.find_first_of("\r\n", begin);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = std::string_view(text).substr(begin, end - begin);
      if (line.starts_with("GISO_LAYOUT:")) return Print(inst_standin::StripSpace(line.substr(12))) ? 0 : -1;
      begin = end + 1;
    }
    return 1;
  }
  if (args.size() == 2 && (args[0] == "check_rpm_supports_custom_tags" || args[0] == "get_rpm_release")) {
    const bool release = args[0] == "get_rpm_release";
    Ended r;
    if (!RunFor({"rpm", "-qp", "--qf", release ? "%{RELEASE}" : "%{GROUP}", "--", args[1]}, true, r)) return 1;
    if (release) return Print(r.code == 0 && !r.out.empty() ? r.out : "failed") ? 0 : -1;
    const bool custom = r.out.find(',') != std::string::npos && r.out.find(':') != std::string::npos;
    return Print(custom ? "1" : "0") ? 0 : -1;
  }
  if (args.size() == 1 && args[0] == "get_installed_rpm_list") {
    Ended r;
    if (!RunFor({"rpm", "-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE} "}, false, r)) return 1;
    return Print(inst_standin::StripSpace(r.out)) ? 0 : -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  inst_standin::Begin();
  // The path it was started by, as a script's interpreter is handed it (the
  // caller's argv[0] when the kernel gives none).
  const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  const std::string tool(inst_standin::BaseName(started != nullptr ? started : argv[0]));
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string call = tool;
  for (const std::string &a : args) call += " " + a;

  const char *record = getenv("INSTALL_TOOLS_RECORD");
  std::string why;
  if (!inst_standin::AppendLine(record != nullptr ? record : "/tmp/install-tools.record", call, &why)) {
    fprintf(stderr, "%s: %s\n", tool.c_str(), why.c_str());
    return 1;
  }
  const char *answers = getenv("INSTALL_TOOLS_ANSWERS");
  std::string table;
  if (inst_standin::ReadFile(answers != nullptr ? answers : "/tmp/install-tools.answers", table)) {
    for (std::string_view line : Lines(table)) {
      const size_t tab1 = line.find('\t');
      if (tab1 == std::string_view::npos || line.substr(0, tab1) != call) continue;
      const size_t tab2 = line.find('\t', tab1 + 1);
      if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos) continue;
      if (!inst_standin::WriteOut(Unescape(line.substr(tab2 + 1)))) return 120;
      const std::optional<int> code = ExitCode(line.substr(tab1 + 1, tab2 - tab1 - 1));
      if (!code) {
        fprintf(stderr, "%s: the answer's exit code is no integer\n", tool.c_str());
        return 1;
      }
      return *code;
    }
  }
  if (tool == "install-functions.py") {
    const int code = Builtin(args);
    // The exit code of an interpreter that could not flush its output.
    if (code < 0) return 120;
    return code;
  }
  return 0;
}
