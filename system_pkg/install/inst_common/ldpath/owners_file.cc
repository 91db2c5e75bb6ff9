// The owners file of a farm: its name, its text and the tag that says this
// system wrote it. The format is written down in owners_file_format.md; a
// change of the text changes the magic line.
//
// The reader takes only what the writer makes: every record, escape and
// number as OwnersBody writes it, in its order, within bounds no real farm
// reaches, so a refusal names its line and the rule it broke.
#include "ldpath/owners_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/durable_file.h"
#include "base/inst_debug.h"
#include "base/octal_escape.h"
#include "base/regular_file.h"
#include "instcomm_ldpath.h"
#include "ldpath/ldpath_internal.h"
#include "src/fileutil/local_tag.h"

namespace inst::ldpath {
namespace {

constexpr std::string_view kMagic = "view-owners 3";
// Bounds no real farm reaches (tens of thousands of view paths, a few
// thousand shared): a file beyond them is refused before it costs much.
constexpr size_t kOwnersFileMax = 64u << 20;
constexpr size_t kEntriesMax = 100000;
constexpr size_t kPathsMax = 2000000;
constexpr size_t kSharedMax = 500000;
constexpr size_t kPathLine = 34;  // "<16 hex> <16 hex>\n"

uint64_t Fnv1a(std::string_view s, uint64_t hash = 14695981039346656037ull) {
  for (const char c : s) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

std::string Hex(const unsigned char *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Equal texts, in a time that does not tell where they differ.
bool SameTag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The tag of body for the file at name, as hex; "" without a key.
std::string TagOf(const std::string &name, std::string_view body, bool make) {
  const void *parts[] = {name.data(), "", body.data()};
  const size_t sizes[] = {name.size(), 1, body.size()};
  unsigned char tag[MORVANE_LOCAL_TAG_SIZE];
  if (morvane_private_local_tag(parts, sizes, 3, make ? 1 : 0, tag) != 1) return {};
  return Hex(tag, sizeof tag);
}

// The lines of a body in memory, each taken whole or not at all (a last line
// without its line feed is a cut file), counted so that a refusal names its
// line.
class Lines {
 public:
  explicit Lines(std::string_view text) : lines_(text), size_(text.size()) {}
  bool Next(std::string_view *line) {
    uint64_t at = 0;
    if (!lines_.Next(line, &at) || lines_.offset_after() == at + line->size()) {
      missing_ = true;
      return false;
    }
    ++number_;
    return true;
  }
  bool AtEnd() const { return lines_.offset_after() == size_; }
  // "line N: why", N the line last read, or the one that was missing.
  std::string Refuse(std::string_view why) const {
    return "line " + std::to_string(missing_ ? number_ + 1 : number_) + ": " + std::string(why);
  }

 private:
  TextLines lines_;
  size_t size_;
  size_t number_ = 0;
  bool missing_ = false;
};

// "<key> <one escaped word>": no blank in the word, which may be empty.
bool Field(std::string_view line, std::string_view key, std::string *value) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') return false;
  const std::string_view word = line.substr(key.size() + 1);
  return word.find(' ') == std::string_view::npos && OctalUnescape(word, value);
}

// "<key> <number>", the number in decimal as std::to_string writes it (no
// sign, no leading zero) and at most max. Up to 19 digits are summed, which
// cannot wrap 64 bits: every number the writer writes up to max (a card type
// up to UINT32_MAX among them) is read back.
bool Count(std::string_view line, std::string_view key, size_t max, size_t *n) {
  std::string v;
  if (!Field(line, key, &v) || v.empty() || v.size() > 19 || (v.size() > 1 && v[0] == '0') ||
      v.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  uint64_t value = 0;
  for (const char c : v) value = value * 10 + static_cast<uint64_t>(c - '0');
  *n = static_cast<size_t>(value);
  return value <= max;
}

// The words of a line as the writer joins them: each non-empty, one space
// between them, none before or after. Empty when the line is not that.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t end = line.find(' ', at);
    const std::string_view word = line.substr(at, end == std::string_view::npos ? end : end - at);
    if (word.empty()) return {};
    out.push_back(word);
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// A load-path entry names one directory below the package root.
bool ProperEntry(std::string_view e) {
  return !e.empty() && e != "." && e != ".." && e.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool ParseHash(std::string_view s, uint64_t *out) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (const char c : s) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

LinkedPath LinkOf(std::string_view view, std::string_view target) {
  const uint64_t v = Fnv1a(view);
  return {v, Fnv1a(target, Fnv1a(std::string_view("\0", 1), v))};
}

// One file per domain and view root: a farm applied to another view root
// (a check, a second view) keeps its own.
std::string OwnersFile(const char *root, uint32_t domain) {
  std::string base;
  char *name = nullptr;
  if (!ViewBaseOf(root, domain, &base) || instcomm_ldpath_get_local_ldpath_default_file(root, &name, domain) != 0 ||
      name == nullptr) {
    return {};
  }
  char suffix[40];
  snprintf(suffix, sizeof suffix, ".owners.%u.%016llx", domain, static_cast<unsigned long long>(Fnv1a(base)));
  std::string file = std::string(name) + suffix;
  free(name);
  return file;
}

std::string OwnersBody(const Owners &o) {
  std::string text(kMagic);
  text += "\nbase " + OctalEscaped(o.setting.base, true);
  text += "\ncard " + std::to_string(o.setting.card_type);
  text += "\ninstances ";
  text += o.setting.instances_present ? "1" : "0";
  text += "\nlist " + OctalEscaped(o.setting.instances, true);
  text += "\nentries " + std::to_string(o.entries.size()) + "\n";
  for (size_t i = 0; i < o.entries.size(); ++i) {
    text += "entry " + OctalEscaped(o.entries[i], true) + " " + OctalEscaped(o.stamps[i], true) + "\n";
  }
  text += "paths " + std::to_string(o.paths.size()) + "\n";
  // A line per linked path of the farm (a hundred thousand and more): written
  // digit by digit, not through printf.
  size_t at = text.size();
  text.resize(at + o.paths.size() * kPathLine);
  auto put = [&](uint64_t v) {
    for (int shift = 60; shift >= 0; shift -= 4) text[at++] = "0123456789abcdef"[(v >> shift) & 15];
  };
  for (const LinkedPath &p : o.paths) {
    put(p.view);
    text[at++] = ' ';
    put(p.link_hash);
    text[at++] = '\n';
  }
  // Sorted, so the same owners give the same file.
  std::vector<const std::pair<const std::string, std::vector<Owner>> *> shared;
  shared.reserve(o.shared.size());
  for (const auto &kv : o.shared) {
    if (kv.second.size() >= 2) shared.push_back(&kv);
  }
  std::sort(shared.begin(), shared.end(), [](const auto *a, const auto *b) { return a->first < b->first; });
  text += "shared " + std::to_string(shared.size()) + "\n";
  for (const auto *kv : shared) {
    text += OctalEscaped(kv->first, true);
    for (const Owner &ow : kv->second) text += " " + OctalEscaped(ow.entry, true) + " " + OctalEscaped(ow.file, true);
    text += '\n';
  }
  text += "end\n";
  return text;
}

std::string ParseOwners(std::string_view body, const FarmSetting &setting, const PlacedAt &placed, Owners *out,
                        EntryPositions *at) {
  Lines lines(body);
  std::string_view line;
  size_t n = 0;
  FarmSetting &s = out->setting;
  if (!lines.Next(&line) || line != kMagic) return lines.Refuse("not a view-owners file of this version");
  if (!lines.Next(&line) || !Field(line, "base", &s.base)) return lines.Refuse("no view root");
  if (!lines.Next(&line) || !Count(line, "card", UINT32_MAX, &n)) return lines.Refuse("no card type");
  s.card_type = static_cast<uint32_t>(n);
  if (!lines.Next(&line) || !Count(line, "instances", 1, &n)) return lines.Refuse("no card instances flag");
  s.instances_present = n == 1;
  if (!lines.Next(&line) || !Field(line, "list", &s.instances)) return lines.Refuse("no card instances list");
  if (!(s == setting)) return lines.Refuse("made for another view root, card type or card instances");

  // Each entry and each path is a line of its own: a count the file cannot
  // hold is refused before anything is made for it.
  if (!lines.Next(&line) || !Count(line, "entries", kEntriesMax, &n) || n > body.size() / 8) {
    return lines.Refuse("no count of entries, or more than the file holds");
  }
  out->entries.resize(n);
  out->stamps.resize(n);
  at->clear();
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string_view> words;
    if (!lines.Next(&line) || (words = Words(line)).size() != 3 || words[0] != "entry" ||
        !OctalUnescape(words[1], &out->entries[i]) || !OctalUnescape(words[2], &out->stamps[i])) {
      return lines.Refuse("not an entry with its stamp");
    }
    if (!ProperEntry(out->entries[i])) return lines.Refuse("an entry that is no directory name");
    if (!at->emplace(out->entries[i], i).second) return lines.Refuse("an entry named twice");
  }

  if (!lines.Next(&line) || !Count(line, "paths", kPathsMax, &n) || n > body.size() / kPathLine) {
    return lines.Refuse("no count of linked paths, or more than the file holds");
  }
  out->paths.resize(n);
  for (size_t i = 0; i < n; ++i) {
    LinkedPath &p = out->paths[i];
    if (!lines.Next(&line) || line.size() != kPathLine - 1 || line[16] != ' ' ||
        !ParseHash(line.substr(0, 16), &p.view) || !ParseHash(line.substr(17), &p.link_hash)) {
      return lines.Refuse("not a linked path's two hashes");
    }
    if (i > 0 && !(out->paths[i - 1] < p)) return lines.Refuse("linked paths out of order, or one twice");
    // A link has one target: the writer never writes a second link hash for
    // a view path.
    if (i > 0 && out->paths[i - 1].view == p.view) return lines.Refuse("a view path linked twice");
  }

  if (!lines.Next(&line) || !Count(line, "shared", kSharedMax, &n)) return lines.Refuse("no count of shared paths");
  out->shared.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!lines.Next(&line)) return lines.Refuse("fewer shared paths than counted");
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 5 || words.size() % 2 == 0 || (words.size() - 1) / 2 > out->entries.size()) {
      return lines.Refuse("not a view path with two or more holders and their files");
    }
    std::string view;
    if (!OctalUnescape(words[0], &view)) return lines.Refuse("a view path the writer never writes");
    std::vector<Owner> owners;
    size_t last = 0;
    for (size_t w = 1; w < words.size(); w += 2) {
      Owner o;
      if (!OctalUnescape(words[w], &o.entry) || !OctalUnescape(words[w + 1], &o.file)) {
        return lines.Refuse("a holder the writer never writes");
      }
      const auto pos = at->find(o.entry);
      if (pos == at->end()) return lines.Refuse("a holder that is no entry");
      if (w > 1 && pos->second <= last) return lines.Refuse("a holder twice, or out of load-path order");
      if (!placed(view, o.entry, o.file)) {
        return lines.Refuse("a holder's file that its entry's rule does not place at this view path");
      }
      last = pos->second;
      owners.push_back(std::move(o));
    }
    if (!std::binary_search(out->paths.begin(), out->paths.end(), LinkOf(view, owners.front().file))) {
      return lines.Refuse("a shared view path not linked to its first holder's file");
    }
    if (!out->shared.emplace(std::move(view), std::move(owners)).second) return lines.Refuse("a view path twice");
  }
  if (!lines.Next(&line) || line != "end") return lines.Refuse("no end line");
  if (!lines.AtEnd()) {
    (void)lines.Next(&line);
    return lines.Refuse("more after the end line");
  }
  return {};
}

std::string TaggedOwners(const std::string &name, std::string_view body, bool make) {
  const std::string tag = TagOf(name, body, make);
  if (tag.empty()) return {};
  std::string text(body);
  text += kTagLine;
  text += tag;
  text += '\n';
  return text;
}

std::string ReadTaggedBody(const std::string &file, std::string *body) {
  std::string &text = *body;
  text.clear();
  {
    UniqueFd fd = OpenRegularFile(file.c_str(), O_NOFOLLOW);
    if (!fd && errno == ELOOP) return file + " is a symbolic link; the owners file must be a regular file";
    if (!fd) return file + ": " + strerror(errno);
    if (const int e = ReadOpenedFile(fd.get(), text, kOwnersFileMax); e != 0) {
      return file + (e == EFBIG ? ": larger than 64 MiB" : std::string(": ") + strerror(e));
    }
  }
  // The tag line last; everything before it is the body.
  const size_t cut = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
  const std::string_view last =
      cut == std::string::npos ? std::string_view(text) : std::string_view(text).substr(cut + 1);
  if (text.empty() || text.back() != '\n' || last.substr(0, kTagLine.size()) != kTagLine) {
    return file + ": no tag line at its end (cut short, or not written here)";
  }
  const std::string_view tagged =
      cut == std::string::npos ? std::string_view() : std::string_view(text).substr(0, cut + 1);
  const std::string want = TagOf(file, tagged, false);
  if (want.empty()) return file + ": no local tag key (" MORVANE_LOCAL_TAG_KEY ") to check its tag with";
  if (!SameTag(last.substr(kTagLine.size(), last.size() - kTagLine.size() - 1), want)) {
    return file + ": its tag does not match (forged, edited, or written by another system)";
  }
  text.resize(tagged.size());
  return {};
}

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether the reader would take o's records back: a file it refuses on every
// call is not worth writing.
bool Readable(const Owners &o) {
  if (HasNul(o.setting.base) || HasNul(o.setting.instances) || o.entries.size() > kEntriesMax ||
      o.stamps.size() != o.entries.size() || o.paths.size() > kPathsMax || o.shared.size() > kSharedMax) {
    return false;
  }
  for (size_t i = 0; i < o.entries.size(); ++i) {
    if (!ProperEntry(o.entries[i]) || o.stamps[i].empty() || HasNul(o.stamps[i])) return false;
  }
  return true;
}

}  // namespace

void WriteOwners(const char *root, uint32_t domain, const Owners &o) {
  const std::string file = OwnersFile(root, domain);
  if (file.empty()) return;
  if (!Readable(o)) {
    INST_DEBUG(2, "INFO: view owners not kept in %s: an entry, stamp or setting the file cannot hold\n", file.c_str());
    return;
  }
  // A file that cannot be tagged or written is no fault of the change: the
  // next one reads every package.
  const std::string text = TaggedOwners(file, OwnersBody(o), true);
  if (text.empty()) {
    INST_DEBUG(2, "INFO: view owners not kept in %s: no local tag key\n", file.c_str());
    return;
  }
  if (!inst::prefs::ReplaceFileDurably(file, text).ok()) {
    INST_DEBUG(2, "INFO: view owners not kept in %s\n", file.c_str());
    (void)unlink(file.c_str());
  }
}

}  // namespace inst::ldpath
