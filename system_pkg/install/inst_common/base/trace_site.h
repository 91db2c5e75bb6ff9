// Trace-point ids, one per call site and unique within each library.
//
// Every INST_TRACE_SITE() places a small record in the section
// "inst_trace_sites"; the linker gathers a library's records into one array,
// and a site's id is its index there. The ids are fixed by the link, need no
// numbering by hand, and each library (or program) counts only its own sites.
#ifndef INST_BASE_TRACE_SITE_H
#define INST_BASE_TRACE_SITE_H

#include <stddef.h>
#include <stdint.h>

namespace inst::trace {

struct Site {
  const char *file;
  long line;
};

}  // namespace inst::trace

// Bounds of this library's array, made by the linker; hidden, so each shared
// object sees its own.
extern "C" {
extern ::inst::trace::Site __start_inst_trace_sites[] __attribute__((weak, visibility("hidden")));
extern ::inst::trace::Site __stop_inst_trace_sites[] __attribute__((weak, visibility("hidden")));
}

#if defined(__clang__)
// Redzones between the records would break the array.
#define INST_TRACE_SITE_NO_ASAN_ __attribute__((no_sanitize("address")))
#else
#define INST_TRACE_SITE_NO_ASAN_
#endif

namespace inst::trace {

inline uint32_t SiteId(const Site *site) { return static_cast<uint32_t>(site - __start_inst_trace_sites); }

// Sites of the library (or program) this is compiled into.
inline size_t SiteCount() {
  return __start_inst_trace_sites == nullptr ? 0
                                             : static_cast<size_t>(__stop_inst_trace_sites - __start_inst_trace_sites);
}

inline const Site *SiteAt(size_t id) { return id < SiteCount() ? &__start_inst_trace_sites[id] : nullptr; }

}  // namespace inst::trace

// The id of this call site.
#define INST_TRACE_SITE()                                                                     \
  ([]() noexcept -> uint32_t {                                                                \
    __attribute__((section("inst_trace_sites"), used))                                        \
    INST_TRACE_SITE_NO_ASAN_ static ::inst::trace::Site inst_trace_site_{__FILE__, __LINE__}; \
    return ::inst::trace::SiteId(&inst_trace_site_);                                          \
  }())

#endif
