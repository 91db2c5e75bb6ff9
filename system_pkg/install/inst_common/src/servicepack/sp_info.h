// Readers of service-pack info files for the other service-pack operations.
#ifndef INST_SERVICEPACK_SP_INFO_H
#define INST_SERVICEPACK_SP_INFO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "base/status.h"

namespace inst::sp {

// The declared package count of VM type 1, 2 or 3; count is written only when
// the file declares a non-zero number.
Status DeclaredCount(const char *path, uint32_t vm_type, int32_t &count);

// The RPM names of VM type 1, 2, 3 or 7 in file order (empty when the declared
// count is 0, which goes to *declared when given).
Status ReadSpRpms(const char *path, uint32_t vm_type, std::vector<std::string> &rpms, int64_t *declared = nullptr);

}  // namespace inst::sp

#endif
