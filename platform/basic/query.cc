// Platform queries answered from environment settings, with test overrides.
#include "platform/query.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing.hpp"

namespace {

// An empty optional means no override, which differs from an override of false or of an empty
// command. Access goes through mu.
struct Overrides {
  std::mutex mu;
  std::optional<uint32_t> batch;
  std::optional<bool> sim;
  std::optional<std::string> chvrf;
  std::string chvrf_storage;
};

Overrides& overrides() {
  static Overrides* o = new Overrides;
  return *o;
}

// Accepts a whole decimal number from 1 to 100000. "64" gives 64, while "64k", "0", "junk" and an
// empty value count as not set.
std::optional<uint32_t> env_u32(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  // strtoul does not clear errno, so a stale value from an earlier call would look like an
  // overflow.
  errno = 0;
  const unsigned long n = strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0 || n > 100000) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace

constexpr uint32_t kSpreadBedBatchSize = 250;

// The first source that has a value wins: the override, then the variable, then the spread bed's
// size. With none of them *out is left alone and the result is still 0, so callers must put their
// default there first.
extern "C" int platform_get_pkgdist_batch_size(uint32_t* out) {
  if (out == nullptr) return EINVAL;
  std::optional<uint32_t> size;
  {
    std::lock_guard lock(overrides().mu);
    size = overrides().batch;
  }
  // An unusable value gives no size, just like an unset variable, so the rule below can still
  // apply.
  if (!size) size = env_u32("PLATFORM_PKGDIST_BATCH_SIZE");
  // A card of the test bed with its receive work spread over the CPUs
  // (netbed rps): the largest burst whose paced rate stays under what the
  // bed's bridge can copy to 16 receivers (docs/benchmarks.md, "Distribution
  // data send: speed").
  if (!size && getenv("NETBED_SPREAD") != nullptr && strcmp(getenv("NETBED_SPREAD"), "1") == 0) {
    size = kSpreadBedBatchSize;
  }
  if (size) *out = *size;
  return 0;
}

// An override decides in either direction. Without one, only the exact text "1" means a simulated
// platform.
extern "C" int platform_is_sim_platform(void) {
  {
    std::lock_guard lock(overrides().mu);
    if (overrides().sim) return *overrides().sim ? 1 : 0;
  }
  const char* v = getenv("PLATFORM_SIM");
  return v != nullptr && strcmp(v, "1") == 0 ? 1 : 0;
}

// The pointer is borrowed from the override or the environment, so the caller must not free it or
// keep it past a change of either. Without a setting the result is an empty string, not null.
extern "C" const char* platform_get_chvrf_cmd(int) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mu);
  if (o.chvrf) return o.chvrf->c_str();
  const char* v = getenv("PLATFORM_CHVRF_CMD");
  return v != nullptr ? v : "";
}

// An empty name counts as unset and gives null, so callers have to test for null.
extern "C" const char* platform_get_name(void) {
  const char* v = getenv("PLATFORM_NAME");
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The key completes the variable's name, and its value is split at commas with empty items
// dropped: "a,,b" gives two entries. x86_64 stands in only when the variable is unset; an empty
// value gives a count of 0. The caller owns the array and each string in it.
extern "C" int platform_get_supported_architectures(const char* key, char*** list, uint32_t* count) {
  if (key == nullptr || list == nullptr || count == nullptr) return EINVAL;
  const std::string var = std::string("PLATFORM_ARCHS_") + key;
  const char* v = getenv(var.c_str());
  std::string text = v != nullptr ? v : "x86_64";
  std::vector<std::string> archs;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) archs.push_back(item);
  }
  // The extra slot is zeroed by calloc and ends the array with a null pointer; it also keeps the
  // size above zero for an empty list.
  char** out = static_cast<char**>(calloc(archs.size() + 1, sizeof(char*)));
  if (out == nullptr) return ENOMEM;
  for (size_t i = 0; i < archs.size(); ++i) {
    out[i] = strdup(archs[i].c_str());
    if (out[i] == nullptr) {
      // Releases the copies made so far. The outputs have not been written yet, so the caller sees
      // no partial list.
      for (size_t j = 0; j < i; ++j) free(out[j]);
      free(out);
      return ENOMEM;
    }
  }
  *list = out;
  *count = static_cast<uint32_t>(archs.size());
  return 0;
}

// On success the caller owns the string and must free it.
extern "C" int inst_pd_set_local_install_pd_path(char** out, uint32_t) {
  if (out == nullptr) return EINVAL;
  const char* v = getenv("PLATFORM_INSTALL_PD_PATH");
  *out = strdup(v != nullptr && *v != '\0' ? v : "/install/pd");
  return *out == nullptr ? ENOMEM : 0;
}

namespace platform_test {

void set_batch_size(std::optional<uint32_t> size) {
  std::lock_guard lock(overrides().mu);
  overrides().batch = size;
}

void set_sim_platform(std::optional<bool> sim) {
  std::lock_guard lock(overrides().mu);
  overrides().sim = sim;
}

void set_chvrf_cmd(std::optional<std::string> cmd) {
  std::lock_guard lock(overrides().mu);
  overrides().chvrf = std::move(cmd);
}

// Drops the overrides only; environment variables still apply afterwards.
void clear_overrides() {
  std::lock_guard lock(overrides().mu);
  overrides().batch.reset();
  overrides().sim.reset();
  overrides().chvrf.reset();
}

}  // namespace platform_test
