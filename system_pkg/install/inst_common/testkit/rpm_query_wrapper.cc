// Stand-in for the installation tool chain's rpm query wrapper: runs rpm with
// the arguments given and serves the custom tags that stock rpm lacks.
//
// Custom tags are carried in a package's GROUP tag as
//     <group>,<Key>:<value>;<Key>:<value>;...
// (keys compared without case and without white space around them; a value
// holds no ';'; of a key given twice the last counts). In a --queryformat/--qf
// text, %{TAG} of a custom tag prints its value, or "(none)" when the package
// has none; %{GROUP} prints the group part only, as for a package whose tags are
// real. Everything else goes to rpm unchanged, "--" and the operands after it
// included. rpm's standard error and exit code come through as they are (minus
// the signal's number, as a byte, when a signal ended it).
//
// RPM_QUERY_WRAPPER_RECORD, when set and not empty, names a file that gets one
// line per call (the arguments joined by blanks).
//
// How it works: each such %{TAG} becomes "\x1eTAG:%{GROUP}\x1f", and in rpm's
// output every "\x1e<A-Z_ letters>:<text>\x1f" (the text up to the first
// \x1f, line breaks included) is replaced by the tag served from that text.
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "standin_run.h"

namespace {

constexpr char kOpen = '\x1e', kClose = '\x1f';

constexpr std::string_view kCustom[] = {"SUPPCARDS",   "VMTYPE",        "PACKAGETYPE",   "PACKAGEPRESENCE",
                                        "RESTARTTYPE", "INSTALLMETHOD", "PARENTVERSION", "PIPD",
                                        "VEXILHW",     "YKVRELEASE",    "CARDTYPE"};

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLetter(char c) { return IsAsciiUpper(c) || (c >= 'a' && c <= 'z'); }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool Served(std::string_view tag) {
  if (tag == "GROUP") return true;
  for (std::string_view c : kCustom) {
    if (tag == c) return true;
  }
  return false;
}

// %{TAG} of a served tag (letters and '_', any case) marked for Serve().
std::string Rewrite(std::string_view fmt) {
  std::string out;
  size_t i = 0;
  while (i < fmt.size()) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == '{') {
      size_t j = i + 2;
      while (j < fmt.size() && (IsAsciiLetter(fmt[j]) || fmt[j] == '_')) ++j;
      if (j > i + 2 && j < fmt.size() && fmt[j] == '}') {
        std::string tag;
        for (char c : fmt.substr(i + 2, j - i - 2)) tag += AsciiUpper(c);
        if (Served(tag)) {
          out += kOpen + tag + ":%{GROUP}" + kClose;
        } else {
          out.append(fmt.substr(i, j + 1 - i));
        }
        i = j + 1;
        continue;
      }
    }
    out += fmt[i++];
  }
  return out;
}

// Upper-case text of the characters that upper-case to ASCII letters only.
const char *AsciiUpperOf(char32_t c) {
  switch (c) {
    case 0xdf:
      return "SS";
    case 0x131:
      return "I";
    case 0x17f:
      return "S";
    case 0xfb00:
      return "FF";
    case 0xfb01:
      return "FI";
    case 0xfb02:
      return "FL";
    case 0xfb03:
      return "FFI";
    case 0xfb04:
      return "FFL";
    case 0xfb05:
    case 0xfb06:
      return "ST";
    default:
      return nullptr;
  }
}

// A key as the tag it names: white space at its ends dropped, upper-cased
// as Unicode does it, "YKVVERSION" read as "YKVRELEASE" (the format switch's
// marker text spells it so). A character that upper-cases to anything but
// ASCII stays as it is: no tag name holds it.
std::string KeyTag(std::string_view key) {
  key = inst_standin::StripSpace(key);
  std::string tag;
  for (size_t i = 0; i < key.size();) {
    char32_t cp = 0;
    const size_t n = inst_standin::DecodeUtf8(key, i, cp);
    if (n == 0) {
      tag += key[i++];
      continue;
    }
    if (n == 1) {
      tag += AsciiUpper(key[i]);
    } else if (const char *up = AsciiUpperOf(cp); up != nullptr) {
      tag += up;
    } else {
      tag.append(key.substr(i, n));
    }
    i += n;
  }
  return tag == "YKVVERSION" ? "YKVRELEASE" : tag;
}

// tag served from a GROUP text "<group>,<Key>:<value>;...".
std::string ServeTag(std::string_view tag, std::string_view group_text) {
  const size_t comma = group_text.find(',');
  if (tag == "GROUP") return std::string(group_text.substr(0, comma));
  std::string_view value = "(none)";
  if (comma == std::string_view::npos) return std::string(value);
  std::string_view rest = group_text.substr(comma + 1);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string_view item = rest.substr(0, semi);
    if (const size_t colon = item.find(':'); colon != std::string_view::npos && KeyTag(item.substr(0, colon)) == tag) {
      value = item.substr(colon + 1);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::string(value);
}

std::string Serve(std::string_view out) {
  const size_t last_close = out.rfind(kClose);
  std::string served;
  served.reserve(out.size());
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] == kOpen && last_close != std::string_view::npos) {
      size_t j = i + 1;
      while (j < out.size() && (IsAsciiUpper(out[j]) || out[j] == '_')) ++j;
      if (j > i + 1 && j < out.size() && out[j] == ':' && j < last_close) {
        const size_t close = out.find(kClose, j + 1);
        served += ServeTag(out.substr(i + 1, j - i - 1), out.substr(j + 1, close - j - 1));
        i = close + 1;
        continue;
      }
    }
    served += out[i++];
  }
  return served;
}

}  // namespace

int main(int argc, char **argv) {
  inst_standin::Begin();
  const std::vector<std::string> given(argv + 1, argv + argc);
  if (const char *record = getenv("RPM_QUERY_WRAPPER_RECORD"); record != nullptr && record[0] != '\0') {
    std::string line, why;
    for (size_t i = 0; i < given.size(); ++i) line += (i == 0 ? "" : " ") + given[i];
    if (!inst_standin::AppendLine(record, line, &why)) {
      fprintf(stderr, "rpm_query_wrapper: %s\n", why.c_str());
      return 1;
    }
  }
  std::vector<std::string> args = {"rpm"};
  for (size_t i = 0; i < given.size(); ++i) {
    std::string a = given[i];
    if (a == "--") {
      // Operands from here on: handed over as they are, never read as
      // options.
      args.insert(args.end(), given.begin() + static_cast<long>(i), given.end());
      break;
    }
    if ((a == "--queryformat" || a == "--qf") && i + 1 < given.size()) {
      args.push_back(a);
      args.push_back(Rewrite(given[++i]));
      continue;
    }
    for (std::string_view opt : {"--queryformat=", "--qf="}) {
      if (a.starts_with(opt)) a = std::string(opt) + Rewrite(std::string_view(a).substr(opt.size()));
    }
    args.push_back(a);
  }
  inst_standin::Ended rpm;
  std::string why;
  if (!inst_standin::Run(args, false, rpm, &why)) {
    fprintf(stderr, "rpm_query_wrapper: %s\n", why.c_str());
    return 1;
  }
  if (!inst_standin::WriteOut(Serve(rpm.out))) {
    // The exit code of an interpreter that could not flush its output.
    fprintf(stderr, "rpm_query_wrapper: cannot write the output\n");
    return 120;
  }
  return rpm.code;
}
