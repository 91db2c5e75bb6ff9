// The status of an operation inside the libraries. It holds the 64-bit code a
// caller will see; only the C boundary (base/c_boundary.h) takes the code out.
#ifndef INST_BASE_STATUS_H
#define INST_BASE_STATUS_H

#include <stdint.h>

#include "instcomm_status.h"

namespace inst {

class [[nodiscard]] Status {
 public:
  // Success.
  constexpr Status() = default;

  static constexpr Status OK() { return Status(); }
  // Command failed or timed out, parse error, not found (0x801).
  static constexpr Status Failed() { return Error(INSTCOMM_E_FAILED); }
  // Out of memory (0x802).
  static constexpr Status NoMemory() { return Error(INSTCOMM_E_NOMEM); }
  // Invalid argument or a failed string copy (0x803).
  static constexpr Status Invalid() { return Error(INSTCOMM_E_INVALID); }
  // Another error number of the component, e.g. INSTCOMM_E_OPEN.
  static constexpr Status Error(uint32_t number) { return Status(INSTCOMM_ERROR(number)); }
  // The errno form: err's low 11 bits under the errno kind word.
  static constexpr Status Errno(int err) {
    return Status(INSTCOMM_STATUS(INSTCOMM_KIND_ERRNO, static_cast<uint32_t>(err) & 0x7FFu));
  }
  // The bare errno number (ENOMEM is 12), for the calls whose callers are
  // promised one rather than a full code.
  static constexpr Status PlainErrno(int err) { return Status(static_cast<uint32_t>(err)); }
  // A code that is already whole, e.g. the result of an exported function.
  static constexpr Status Code(uint64_t code) { return Status(code); }

  constexpr bool ok() const { return code_ == 0; }
  explicit operator bool() const = delete;  // ok() says which way round

  // The code for the C caller; the boundary's business.
  constexpr uint64_t code() const { return code_; }

  friend bool operator==(const Status &, const Status &) = default;

 private:
  explicit constexpr Status(uint64_t code) : code_(code) {}

  uint64_t code_ = 0;
};

}  // namespace inst

#endif
