// Where the chain finds its certificates: the sub-CA directory, the root store
// and the revocation list, all read afresh on every use.
#ifndef CS_CHAIN_CERT_STORE_H
#define CS_CHAIN_CERT_STORE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cs_file.h"

namespace cs::chain {

inline constexpr const char* kSubCaDir = "/install/certs";
inline constexpr const char* kBootCertsDir = "/boot/certs";
inline constexpr const char* kRootStoreName = "Root_Certificate_Store.bin";
inline constexpr const char* kCrlPath = "/boot/certs/crl.der";
inline constexpr size_t kRootStoreHeader = 256;  // not interpreted

// The names in a directory except "." and "..", unsorted; nothing when it
// cannot be read.
std::optional<std::vector<std::string>> cs_list_directory(const char* dir);

// Every certificate whose subject Name is `subject`, in the order met: in
// "/install/certs" for a kind beginning "subca", in the root store for one
// beginning "Root", else in "/boot/certs". Result 0 (at least one found), 2,
// 4 (directory unreadable), 6 (none) or the root store's read code.
int cs_find_certificate(const char* kind, std::span<const uint8_t> subject, std::vector<Bytes>& found);
int cs_find_root_certificate(std::span<const uint8_t> subject, std::vector<Bytes>& found);

// Reads the root store whole (any kind but 0). Result 0, 1, 3, 4 or 5.
int ReadKeyStorage(int32_t kind, Bytes& out);

}  // namespace cs::chain

#endif
