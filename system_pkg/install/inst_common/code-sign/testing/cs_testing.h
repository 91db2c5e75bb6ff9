// Helpers of the code-signing tests: files, commands, the openssl-made PKI,
// the logs, and small DER builders for hand-made objects.
#ifndef CS_TESTING_CS_TESTING_H
#define CS_TESTING_CS_TESTING_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace cs::testing {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, std::span<const uint8_t> bytes);
std::string ReadText(const std::string& path);

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // standard output
};
// Runs a command through /bin/sh (the commands are the tests' own).
CommandResult Run(const std::string& command);
// Runs it and fails the test when it does not exit 0.
std::string MustRun(const std::string& command);

// What f prints to code signing's standard output.
std::string Captured(const std::function<void()>& f);

// A scratch directory of the process (under the private /tmp when there is one).
const std::string& ScratchDir();

// The PKI of make-fixtures: the one CS_TEST_PKI names (made once per CTest
// run), else made once per process in the scratch directory. Tests only read it.
const std::string& Pki();
std::string PkiPath(const std::string& name);  // name.der, name.key, ...
Bytes PkiDer(const std::string& name);         // PkiPath(name + ".der")

// Signatures made by the openssl tool over `data`: dgst -sign with a digest
// (SHA-512 DigestInfo and the like), and pkeyutl -sign over the raw octets.
Bytes OpensslSign(const std::string& key, std::span<const uint8_t> data, const std::string& digest = "sha512");
Bytes OpensslSignRaw(const std::string& key, std::span<const uint8_t> octets);
// openssl dgst -verify: does `signature` verify over data with the key's public half?
bool OpensslVerify(const std::string& key, std::span<const uint8_t> data, std::span<const uint8_t> signature,
                   const std::string& digest = "sha512");

// The three logs.
std::string VerifyLog();
std::string Debug1Log();
std::string Debug2Log();
void ClearLogs();

// The chain's files: the sub-CA directory from PKI names, the root store (a
// 256-octet header and the certificates), the revocation list ("" removes it).
void InstallSubCas(std::initializer_list<std::string> names);
void InstallRootStore(std::initializer_list<std::string> names);
void InstallRootStoreBytes(std::span<const uint8_t> certs);
void InstallCrl(const std::string& name);

// DER building: one element with a minimal length.
Bytes Tlv(uint8_t id, std::span<const uint8_t> content);
Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts);
Bytes Hex(const std::string& hex);

}  // namespace cs::testing

#endif
