/*
 * Gives the code-signing tests their surroundings: files, shell commands, a set of keys and
 * certificates, installed trust files and small DER encodings. ScratchDir and Pki are each worked
 * out once per process and then shared; temporary files, and the PKI when it is made here, live
 * under the scratch directory. Signing and checking go through the openssl tool, with data passed
 * in such temporary files. The Install functions write to fixed absolute paths under /install and
 * /boot, which is why the tests' main enters the private root first.
 */
#include "testing/cs_testing.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "common/cs_log.h"
#include "common/cs_out.h"
#include "testing/private_root.h"

namespace cs::testing {
namespace fs = std::filesystem;

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Not fatal: the test is marked failed and the caller goes on with an empty result.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion returns from this helper only; the calling test carries on unless it checks
  // for itself.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadText(const std::string& path) {
  // A file that is missing reads as an empty string without failing the test, so a log nobody has
  // written yet counts as empty.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CommandResult Run(const std::string& command) {
  CommandResult r;
  inst::UniquePipe p(popen(command.c_str(), "r"));
  // status is still -1 here, so a failed popen looks like a command that did not exit normally.
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) r.out.append(buf, n);
  // release gives up ownership, so the stream is closed once, here, where its status can be read.
  const int st = pclose(p.release());  // the command's status
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string MustRun(const std::string& command) {
  CommandResult r = Run(command);
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

std::string Captured(const std::function<void()>& f) {
  FILE* out = tmpfile();
  cs::SetOutForTest(out);
  f();
  cs::SetOutForTest(nullptr);
  // The file started empty, so the position after f is the number of octets written. It has to be
  // read before rewind.
  std::string text(static_cast<size_t>(ftell(out)), '\0');
  rewind(out);
  EXPECT_EQ(fread(text.data(), 1, text.size(), out), text.size());
  fclose(out);
  return text;
}

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "cs-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    // Outside the private root the directory must go again.
    if (!CurrentPrivateRoot().entered) {
      // An atexit handler cannot capture, hence a static. It is built before the handler is
      // registered, so it outlives it; dir is finished later and is already destroyed when the
      // handler runs.
      static std::string to_remove = tmpl;
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(to_remove, ec);
      });
    }
    return tmpl;
  }();
  return dir;
}

const std::string& Pki() {
  static const std::string dir = [] {
    // Under CTest the cs_pki fixture has made it once for the whole run; a
    // test run by hand, or one that cannot see that folder, makes its own.
    if (const char* shared = getenv("CS_TEST_PKI"); shared != nullptr && *shared != '\0') {
      // root.der stands for the whole folder: if it cannot be read, the shared PKI is passed over
      // and one is made here.
      if (access((std::string(shared) + "/root.der").c_str(), R_OK) == 0) return std::string(shared);
    }
    const std::string d = ScratchDir() + "/pki";
    const std::string cmd = std::string(CS_TESTING_DIR) + "/make-fixtures " + d + " 2>&1";
    const CommandResult r = Run(cmd);
    if (r.status != 0) {
      fprintf(stderr, "make-fixtures failed:\n%s\n", r.out.c_str());
      abort();
    }
    return d;
  }();
  return dir;
}

std::string PkiPath(const std::string& name) { return Pki() + "/" + name; }
Bytes PkiDer(const std::string& name) { return ReadBytes(PkiPath(name + ".der")); }

namespace {
std::string TempFile(const std::string& stem) {
  // The counter keeps names apart within the process, so two calls with the same stem never share
  // a file.
  static int counter = 0;
  return ScratchDir() + "/" + stem + "." + std::to_string(++counter);
}
}  // namespace

Bytes OpensslSign(const std::string& key, std::span<const uint8_t> data, const std::string& digest) {
  const std::string in = TempFile("data"), out = TempFile("sig");
  WriteBytes(in, data);
  MustRun("openssl dgst -" + digest + " -sign " + key + " -out " + out + " " + in);
  return ReadBytes(out);
}

Bytes OpensslSignRaw(const std::string& key, std::span<const uint8_t> octets) {
  const std::string in = TempFile("raw"), out = TempFile("sig");
  WriteBytes(in, octets);
  // With no digest named, pkeyutl signs the octets as given; for an RSA key they are padded
  // without a DigestInfo around them.
  MustRun("openssl pkeyutl -sign -inkey " + key + " -in " + in + " -out " + out);
  return ReadBytes(out);
}

bool OpensslVerify(const std::string& key, std::span<const uint8_t> data, std::span<const uint8_t> signature,
                   const std::string& digest) {
  const std::string in = TempFile("data"), sig = TempFile("sig"), pub = TempFile("pub");
  WriteBytes(in, data);
  WriteBytes(sig, signature);
  MustRun("openssl pkey -in " + key + " -pubout -out " + pub);
  // Run rather than MustRun, because a signature that does not verify is an answer here and not a
  // test failure.
  return Run("openssl dgst -" + digest + " -verify " + pub + " -signature " + sig + " " + in + " >/dev/null 2>&1")
             .status == 0;
}

std::string VerifyLog() { return ReadText(kVerifyLogPath); }
std::string Debug1Log() { return ReadText(kDebug1LogPath); }
std::string Debug2Log() { return ReadText(kDebug2LogPath); }

void ClearLogs() {
  // A log that does not exist is no error, so this can be called before anything was logged.
  for (const char* p : {kVerifyLogPath, kDebug1LogPath, kDebug2LogPath}) unlink(p);
}

void InstallSubCas(std::initializer_list<std::string> names) {
  std::error_code ec;
  // Starting from an empty directory leaves no sub-CA of an earlier test beside the ones named.
  fs::remove_all("/install/certs", ec);
  fs::create_directories("/install/certs");
  for (const std::string& n : names) WriteBytes("/install/certs/" + n + ".der", PkiDer(n));
}

void InstallRootStoreBytes(std::span<const uint8_t> certs) {
  fs::create_directories("/boot/certs");
  Bytes store(256);
  // The fixed seed makes the header octets the same in every run.
  std::mt19937 rng(7);
  for (auto& b : store) b = static_cast<uint8_t>(rng());
  store.insert(store.end(), certs.begin(), certs.end());
  WriteBytes("/boot/certs/Root_Certificate_Store.bin", store);
}

void InstallRootStore(std::initializer_list<std::string> names) {
  Bytes certs;
  for (const std::string& n : names) {
    const Bytes d = PkiDer(n);
    // Certificates follow one another without separators; each one's DER length tells where it
    // ends.
    certs.insert(certs.end(), d.begin(), d.end());
  }
  InstallRootStoreBytes(certs);
}

void InstallCrl(const std::string& name) {
  fs::create_directories("/boot/certs");
  unlink("/boot/certs/crl.der");
  if (!name.empty()) WriteBytes("/boot/certs/crl.der", PkiDer(name));
}

Bytes Tlv(uint8_t id, std::span<const uint8_t> content) {
  Bytes out{id};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    // Peels octets off the low end and puts each in front, giving big-endian without leading
    // zeros. 300 is 0x12C, so len is 01 2C and the header becomes id 82 01 2C; 200 gives id 81 C8.
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Hex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    // Spaces and other separators are dropped first, so "2A 86" and "2A86" give the same two
    // octets. An odd last digit is ignored.
    if (isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace cs::testing
