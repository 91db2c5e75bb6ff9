/*
 * Turns the text of a bundle record into eleven keyed words and a list of four-word package
 * entries, working in memory only. ParseInfoText cuts the text into lines and passes each
 * acceptable one to ReadLine, which stores what it recognizes in the shared InfoText. A non-empty
 * error there stops the loop, but values read before the fault remain, so error has to be looked
 * at first. MissingRequiredKey and Md5Missing then tell whether the record is complete.
 */
#include "bundle/bundle_info_text.h"

namespace inst::bundle {

namespace {

// Indexed by InfoKey, so both orders must stay the same. The colon belongs to the key, which keeps
// "Package-type:" apart from "Package:".
constexpr std::string_view kKeys[kInfoKeyCount] = {
    "Name:",         "Version:",          "Parent-version:", "Release:",        "OS:",    "Platform:",
    "Package-type:", "Package-presence:", "Restart-type:",   "Install-method:", "MD5Sum:"};

// White space as the C locale knows it.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next word of rest (blanks before it skipped); empty at the end.
std::string_view NextWord(std::string_view &rest) {
  // From " a.rpm 22" this returns "a.rpm" and leaves " 22" in rest. With only blanks left, i and j
  // both reach the end, so the word and the new rest are empty.
  size_t i = 0;
  while (i < rest.size() && Blank(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !Blank(rest[j])) ++j;
  std::string_view word = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return word;
}

void ReadLine(std::string_view line, InfoText &out) {
  for (int k = 0; k < kInfoKeyCount; ++k) {
    if (line.substr(0, kKeys[k].size()) != kKeys[k]) continue;
    std::string_view rest = line.substr(kKeys[k].size());
    const std::string_view word = NextWord(rest);
    if (word.empty()) continue;  // falls through to the next key
    out.values[k] = std::string(word);
    return;
  }
  constexpr std::string_view kPackage = "Package:";
  if (line.substr(0, kPackage.size()) != kPackage) return;
  std::string_view rest = line.substr(kPackage.size());
  std::string_view w[4];
  for (auto &word : w) {
    word = NextWord(rest);
    if (word.empty()) return;  // fewer than four words
  }
  // Entry 65536 is still stored; the next one sets the error, to which ParseInfoText adds the line
  // number.
  if (out.packages.size() >= kMaxInfoPackages) {
    out.error = "more than " + std::to_string(kMaxInfoPackages) + " package lines";
    return;
  }
  out.packages.push_back({std::string(w[0]), std::string(w[1]), std::string(w[2]), std::string(w[3])});
}

}  // namespace

InfoText ParseInfoText(std::string_view text) {
  InfoText out;
  if (text.size() > kMaxInfoTextBytes) {
    out.error = "larger than " + std::to_string(kMaxInfoTextBytes) + " bytes";
    return out;
  }
  size_t line_no = 0;
  while (!text.empty() && out.error.empty()) {
    ++line_no;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole and empties text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() > kMaxInfoLineChars) {
      out.error =
          "line " + std::to_string(line_no) + ": longer than " + std::to_string(kMaxInfoLineChars) + " characters";
    } else if (line.find('\0') != std::string_view::npos) {
      out.error = "line " + std::to_string(line_no) + ": NUL byte";
    } else {
      ReadLine(line, out);
      if (!out.error.empty()) out.error = "line " + std::to_string(line_no) + ": " + out.error;
    }
  }
  return out;
}

const char *MissingRequiredKey(const InfoText &info) {
  // Stops before kMd5Sum, the last value, because that one depends on the package type. The
  // returned pointer is to a string literal, so it is null-terminated and outlives info.
  for (int k = 0; k < kMd5Sum; ++k) {
    if (info.values[k].empty()) return kKeys[k].data();
  }
  return nullptr;
}

bool Md5Missing(const InfoText &info) {
  return info.values[kPackageType] != "HOST-ISO" && info.values[kMd5Sum].empty();
}

}  // namespace inst::bundle
