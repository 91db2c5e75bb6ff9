/*
 * Sorts rpm -qa text line by line into two groups and swaps .host and .admin in package names. The
 * filter walks a view of the input, cutting off one line at a time, and appends kept lines to one
 * of two buffers joined at the end, so input order holds within a group but not across them. No
 * state outlives a call.
 */
#include "rpm/host_list.h"

namespace inst::rpm {

namespace {

bool Has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool HasDefectId(std::string_view line) {
  for (size_t at = line.find("QMT"); at != std::string_view::npos; at = line.find("QMT", at + 1)) {
    // Later matches lie even nearer the end, so the scan can stop here.
    if (line.size() - at < 10) return false;
    bool ok = true;
    for (size_t i = 3; i < 10 && ok; ++i) {
      const char c = line[at + i];
      ok = i < 5 ? (c >= 'a' && c <= 'z') : (c >= '0' && c <= '9');
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

std::string FilterHostList(std::string_view rpm_out, std::string_view platform, bool host) {
  const std::string_view vm = host ? ".host." : ".admin.";
  std::string tp, maker;
  while (!rpm_out.empty()) {
    const size_t nl = rpm_out.find('\n');
    const std::string_view line = rpm_out.substr(0, nl);
    rpm_out.remove_prefix(nl == std::string_view::npos ? rpm_out.size() : nl + 1);
    if (!Has(line, vm)) continue;
    if (!platform.empty() && !Has(line, platform)) (tp += line) += '\n';
    if (host && HasDefectId(line) && Has(line, platform)) (maker += line) += '\n';
  }
  return tp + maker;
}

std::string AssociateName(std::string_view name) {
  std::string_view from = ".host", to = ".admin";
  size_t at = name.find(from);
  if (at == std::string_view::npos) {
    from = ".admin";
    to = ".host";
    at = name.find(from);
  }
  if (at == std::string_view::npos) return "";
  // Whatever follows the match up to the next dot is dropped: "a.host-b.c" becomes "a.admin.c".
  const size_t rest = name.find('.', at + 1);
  std::string out(name.substr(0, at));
  out += to;
  if (rest != std::string_view::npos) out += name.substr(rest);
  return out;
}

}  // namespace inst::rpm
