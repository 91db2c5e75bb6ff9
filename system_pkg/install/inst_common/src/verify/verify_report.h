// The shared verification state as the checks use it: the report stream of
// verify mode and the anomaly flag.
#ifndef INST_VERIFY_VERIFY_REPORT_H
#define INST_VERIFY_VERIFY_REPORT_H

#include <string>
#include <string_view>

#include "base/status.h"
#include "foundation/util_trace.h"
#include "instcomm_verify.h"

namespace inst::verify {

inline bool VerifyMode() { return gl_verify.verify_mode == 1; }

// Writes text to the report when one is open; flushed, so a report read while
// a check runs holds every line written so far.
void Report(const std::string &text);

// A name (a path from disk) as one piece of one report line: a backslash and
// every control byte, newline included, written as the kernel writes them in
// its tables, a backslash and three octal digits ("\012" for a newline,
// "\134" for a backslash). Other bytes stay as they are.
std::string ReportName(std::string_view name);

// A printf-style line for the report.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

inline void Anomaly() { gl_verify.anomaly_found = 1; }

// The repository verification's own report file, emptied for writing: never
// through a link, never waited on (a FIFO), only a regular file of this user
// with one name. nullptr when refused or not made. The file given is held open
// until the next call, and is the only one verify_generate_err_string hands
// back, while the report's name still names it.
FILE *CreateOwnReport();

}  // namespace inst::verify

#define VERIFY_NULL_LOG(fn) INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", fn, __LINE__)

#endif
