#include "servicepack/sp_common.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "runner/runner_settings.h"

namespace inst::sp {

bool SpDebug() { return inst::runner::RootMarkerPresent("/tmp/enable_sp_debugs"); }

char **HeapList(const std::vector<std::string> &list, size_t min_room) {
  const size_t room = list.size() > min_room ? list.size() : min_room;
  if (room == 0) return nullptr;
  char **out = static_cast<char **>(calloc(room, sizeof(char *)));
  if (out == nullptr) throw std::bad_alloc();
  for (size_t i = 0; i < list.size(); ++i) {
    out[i] = strdup(list[i].c_str());
    if (out[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) free(out[j]);
      free(out);
      throw std::bad_alloc();
    }
  }
  return out;
}

std::vector<std::string> FromC(char *const *list, size_t count) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.emplace_back(list[i] != nullptr ? list[i] : "");
  return out;
}

}  // namespace inst::sp
