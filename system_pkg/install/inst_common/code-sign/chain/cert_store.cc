/*
 * Finds certificates by subject name, among the files of a directory or inside the root store,
 * which is one file with a header and then DER certificates back to back. cs_find_certificate
 * clears the result and picks the source by kind; a root search goes on through ReadKeyStorage. A
 * match is a candidate by name only, since no signature or date is checked here. C callers get the
 * whole store from cs_platform_read_key_storage in a malloc buffer that they free.
 */
#include "chain/cert_store.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_log.h"
#include "common/cs_out.h"
#include "der/certificate.h"
#include "der/walk_common.h"

namespace cs::chain {
namespace {

constexpr size_t kStoreHeaderOctets = 4;  // tag, 0x82, two length octets
// The header and at least one content octet: an entry that claims no content has length 4 and is
// refused.
constexpr size_t kMinStoredCert = 5;

// parsed tells a certificate of another subject from one that cannot be read; the directory search
// skips the latter, while the store search stops at it.
bool SubjectIs(std::span<const uint8_t> cert, std::span<const uint8_t> subject, bool& parsed) {
  der::Certificate c;
  parsed = der::ParseCertificate(cert, c);
  return parsed && der::SameOctets(c.subject, subject);
}

}  // namespace

std::optional<std::vector<std::string>> cs_list_directory(const char* dir) {
  const inst::UniqueDir d(opendir(dir));
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  bool any = false;
  while (dirent* e = readdir(d.get())) {
    any = true;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Any entry, "." included, shows that reading worked. An empty directory therefore gives an
  // empty list, and no entry at all counts as a failure.
  if (!any) return std::nullopt;
  return names;
}

int ReadKeyStorage(int32_t kind, Bytes& out) {
  out.clear();
  if (kind == 0) return CS_ERR_GENERAL;
  char path[512];
  snprintf(path, sizeof path, "%s/%s", kBootCertsDir, kRootStoreName);
  const FileRead r = ReadWholeFile(path, out);
  if (r.code != CS_OK && cs_debug != 0) Print("%s", ReadFailureLine(r, path).c_str());
  return r.code;
}

// Appends without clearing, so found should come in empty: the result code only asks whether it
// holds anything at the end.
int cs_find_root_certificate(std::span<const uint8_t> subject, std::vector<Bytes>& found) {
  Bytes store;
  if (int rc = ReadKeyStorage(1, store); rc != CS_OK) return rc;
  LogF(Log::kDebug2, "Platform Key storage size : %zu\n", store.size());
  if (cs_debug > 4) LogHexDump(store);
  // A store no longer than its header never enters the loop and ends as not found, with nothing
  // printed.
  size_t offset = kRootStoreHeader;
  for (int count = 1; offset < store.size(); ++count) {
    const size_t left = store.size() - offset;
    if (cs_debug > 2) LogHexDump({store.data() + offset, left < 10 ? left : 10});
    if (left < kStoreHeaderOctets) {
      Print("Did not find valid root certificate ");
      break;
    }
    // The content length is two octets, high one first: 0x03 0x20 is 800, so the entry takes 804
    // with its header.
    const size_t len = ((static_cast<size_t>(store[offset + 2]) << 8) | store[offset + 3]) + kStoreHeaderOctets;
    LogF(Log::kDebug2, "Size of Certificate%d : %zu\n", count, len);
    // This test must come before the span is made, or the span could run past the store. It also
    // makes offset grow by at least 5 each turn, so the loop ends.
    if (len < kMinStoredCert || len > left) {
      Print("Did not find valid root certificate ");
      break;
    }
    const std::span<const uint8_t> cert(store.data() + offset, len);
    bool parsed = false;
    const bool match = SubjectIs(cert, subject, parsed);
    if (!parsed) {
      // A broken entry ends the search: the rest of the store cannot be trusted
      // to be laid out as it claims.
      LogText(Log::kDebug2, "Certificate parsing error\n");
      break;
    }
    // The search goes on after a match, as roots may share a name and PickIssuer needs all of them
    // to try their keys.
    if (match) {
      LogText(Log::kDebug2, "\nRoot Certificate found.\n");
      found.emplace_back(cert.begin(), cert.end());
    }
    offset += len;
  }
  // Matches met before a broken entry still count.
  return found.empty() ? CS_ERR_ISSUER_NOT_FOUND : CS_OK;
}

int cs_find_certificate(const char* kind, std::span<const uint8_t> subject, std::vector<Bytes>& found) {
  found.clear();
  if (kind == nullptr) return CS_ERR_INVALID_INPUT;
  if (strncmp(kind, "Root", 4) == 0) return cs_find_root_certificate(subject, found);
  const char* dir = strncmp(kind, "subca", 5) == 0 ? kSubCaDir : kBootCertsDir;
  const auto names = cs_list_directory(dir);
  if (!names) {
    LogF(Log::kVerify, "%s Certificate read Failed(Error traversing certificate directory %s) \n", kind, dir);
    return CS_ERR_FILE_OPEN;
  }
  for (const std::string& name : *names) {
    const std::string path = std::string(dir) + "/" + name;
    LogF(Log::kDebug2, "\nReading %s Certificate from : %s\n", kind, path.c_str());
    Bytes cert;
    // Files stand alone, unlike entries of the store, so one that cannot be read does not end the
    // search.
    if (cs_read_file(path.c_str(), cert) != CS_OK) {
      LogF(Log::kVerify, "Certificate %s read Failed \n", path.c_str());
      continue;
    }
    bool parsed = false;
    const bool match = SubjectIs(cert, subject, parsed);
    if (!parsed) {
      LogText(Log::kDebug2, "Certificate parsing error, trying next Certificate\n");
      continue;
    }
    if (match) {
      LogF(Log::kDebug2, "\n%s Certificate found.\n", kind);
      found.push_back(std::move(cert));
    }
  }
  return found.empty() ? CS_ERR_ISSUER_NOT_FOUND : CS_OK;
}

}  // namespace cs::chain

extern "C" uint8_t cs_platform_read_key_storage(int32_t kind, uint8_t** data, uint32_t* len) {
  return cs::Guarded<uint8_t>(CS_ERR_GENERAL, [&]() -> uint8_t {
    if (data == nullptr || len == nullptr) return CS_ERR_INVALID_INPUT;
    cs::Bytes store;
    const int rc = cs::chain::ReadKeyStorage(kind, store);
    if (rc != CS_OK) {
      // Kind 0 leaves *data as it was. *len is written on success only.
      if (kind != 0) *data = nullptr;
      return static_cast<uint8_t>(rc);
    }
    cs_blob blob;
    // An empty store still hands back a buffer the caller can free.
    auto* p = static_cast<uint8_t*>(malloc(store.empty() ? 1 : store.size()));
    if (p == nullptr) return CS_ERR_NO_MEMORY;
    if (!store.empty()) memcpy(p, store.data(), store.size());
    blob.data = p;
    *data = blob.data;
    *len = static_cast<uint32_t>(store.size());
    return CS_OK;
  });
}
