// The conflicts check: a declared conflict that some package provides refuses
// the set. A conflict is "name" or "name OP version"; its version is weighed
// as the requires check weighs a requirement's.
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/words.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

constexpr const char kFn[] = "instcomm_pkg_compat_check_conflicts";
// The size counts the terminating zero, so a message holds at most 511 characters.
constexpr size_t kMessageSize = 512;

// The name must match exactly. A conflict of one or two words has no version to weigh and is met
// by any version of that name. An operator that is not known or a comparison that fails counts as
// no conflict.
bool Meets(const std::vector<std::string> &conflict, const provide_info &p) {
  if (p.name == nullptr || conflict.empty() || conflict[0] != p.name) return false;
  if (conflict.size() < 3) return true;
  const RelOp op = RelOpOf(conflict[1]);
  if (op == RelOp::kInvalid) {
    RULES_LOG("s", "invalid relational_op %s\n", conflict[1].c_str());
    return false;
  }
  const std::string provided = CutAtLast(p.version != nullptr ? p.version : "", '-');
  int32_t diff = 0;
  if (instcomm_compare_versions(provided.c_str(), conflict[2].c_str(), &diff, nullptr) != 0) return false;
  return RelOpHolds(op, diff);
}

// Needs msg to be no longer than 511 characters, or the unsigned subtraction wraps and nothing is
// clipped. Clipping here keeps that true for the next call: at 500 characters, 11 more fit.
void Append(std::string &msg, const std::string &text) {
  const size_t room = kMessageSize - 1 - msg.size();
  msg += text.substr(0, room);
}

}  // namespace
}  // namespace inst::rules

extern "C" uint64_t instcomm_pkg_compat_check_conflicts(uint32_t conflicts_count, conflicts_info **conflicts,
                                                        uint32_t provides_count, provide_info **provides,
                                                        uint8_t *compatible, char **message) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // A null array is accepted when its count is 0, which is what the file walk yields if no file
    // declares anything.
    if (conflicts == nullptr || (conflicts_count != 0 && *conflicts == nullptr)) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    if (provides == nullptr || (provides_count != 0 && *provides == nullptr)) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    if (compatible == nullptr || message == nullptr) {
      RULES_NULL_LOG(kFn);
      return Status::Invalid();
    }
    std::string msg;
    std::vector<std::string> lines;
    for (uint32_t c = 0; c < conflicts_count; ++c) {
      const conflicts_info &ci = (*conflicts)[c];
      if (ci.name == nullptr) continue;
      const std::vector<std::string> words = inst::SplitWords(ci.name);
      for (uint32_t p = 0; p < provides_count; ++p) {
        const provide_info &pi = (*provides)[p];
        if (!Meets(words, pi)) continue;
        // The heading is set at the first hit, so an empty msg afterwards means that no conflict
        // was found.
        if (msg.empty()) msg = "Package Compatibility Check Failed.\n";
        std::string line =
            "ERROR: " + std::string(ci.package != nullptr ? ci.package : "(null)") + " conflicts with " + pi.name;
        if (line.size() > kMessageSize - 1) line.resize(kMessageSize - 1);
        bool seen = false;
        // One package can provide a name several times, say in two versions, and both give the
        // same line. It is reported once.
        for (const std::string &l : lines) seen = seen || l == line;
        if (seen) continue;
        lines.push_back(line);
        Append(msg, line + "\n");
      }
    }
    // Without a conflict neither output is written. The return value tells whether the check ran,
    // and a refusal also returns OK, with *compatible set to 0.
    if (msg.empty()) return Status::OK();
    Append(msg,
           "Conflicting packages cannot co-exist\nPlease exclude one of the conflicting packages and retry the "
           "operation");
    char *text = Dup(msg);
    *compatible = 0;
    *message = text;
    return Status::OK();
  });
}
