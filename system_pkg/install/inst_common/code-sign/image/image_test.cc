// Signed images in the file, trailer, supplied and ELF forms, made with the
// openssl tool on the test PKI.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "code_sign.h"
#include "testing/cs_testing.h"
#include "testing/private_root.h"

namespace {

using namespace cs::testing;

// A fixed seed gives the same octets on every run, so a failure can be repeated.
Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Most significant octet first, as the trailer's size word is read: 4000 becomes 00 00 0F A0.
void PutBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Handed-back buffers, freed at the end of a call's check.
struct Outputs {
  // Null pointers and zero lengths are what make a fresh object ask for the trailer form.
  uint8_t* cert = nullptr;
  uint32_t cert_len = 0;
  uint8_t* sig = nullptr;
  uint32_t sig_len = 0;
  ~Outputs() {
    // The verifier hands back malloc buffers. A test that puts its own vectors here must null the
    // pointers before the object goes away.
    free(cert);
    free(sig);
  }
};

// Each test starts with the test root, sub-CA and CRL installed, so that ee.der passes the chain
// check and a test can spoil one thing at a time.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CS_REQUIRE_PRIVATE_ROOT();
    Pki();
    InstallSubCas({"subca"});
    InstallRootStore({"root"});
    InstallCrl("crl");
    // Comes last, so the log checks see only what the test's own calls write.
    ClearLogs();
  }
  // Uses the key that belongs to ee.der; signing with any other key has to fail verification.
  static Bytes Sign(std::span<const uint8_t> data) { return OpensslSign(PkiPath("ee.key"), data); }
  // image || signature || certificate || S
  static Bytes Trailer(const Bytes& image, const Bytes& cert) {
    Bytes buf = Cat({image, Sign(image), cert});
    // S is both the number of signed octets and the offset of the signature, here the image's own
    // length.
    PutBe32(buf, static_cast<uint32_t>(image.size()));
    return buf;
  }
  // What the outputs hold on entry chooses the form: all null for a trailer, all set for a
  // supplied certificate and signature.
  static int Buffer(const Bytes& buf, Outputs& o, int debug = 0) {
    return cs_verify_image_buffer(buf.data(), static_cast<uint32_t>(buf.size()), &o.cert, &o.cert_len, &o.sig,
                                  &o.sig_len, debug);
  }
  static int Elf(const Bytes& buf, Outputs& o) {
    return cs_verify_elf_image_buffer(buf.data(), static_cast<uint32_t>(buf.size()), &o.cert, &o.cert_len, &o.sig,
                                      &o.sig_len, 0);
  }
};

TEST_F(ImageTest, FileForm) {
  // 307217 octets fit in one hash chunk, so the progress goes straight from 0 to 100 percent.
  const Bytes image = RandomBytes(300 * 1024 + 17, 1);
  WriteBytes("/tmp/image.bin", image);
  WriteBytes("/tmp/image.sig", Sign(image));
  const std::string ee = PkiPath("ee.der");
  std::string out =
      Captured([&] { EXPECT_EQ(cs_verify_image_file("/tmp/image.bin", ee.c_str(), "/tmp/image.sig", 0), 0); });
  // The file form sets the level to 10 itself, although the call passed 0.
  EXPECT_EQ(cs_debug, 10);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(out.rfind("Hash Computation:    0  %", 0), 0u) << out;
  EXPECT_THAT(out, testing::HasSubstr("\b\b\b\b100%"));
  EXPECT_THAT(out, testing::HasSubstr("RSA verification passed with RSA pkcs#1v1.5 padding\n"));
  EXPECT_THAT(Debug1Log(), testing::HasSubstr("Verifying Image /tmp/image.bin\n"));
  for (const char* dump : {"\nImage Signature :\n", "\nEnd Entity Public Key :\n", "\nComputed Hash from Image :\n"}) {
    EXPECT_THAT(Debug2Log(), testing::HasSubstr(dump)) << dump;
  }
  // The bare digest form.
  const Bytes digest = Hex(MustRun("openssl dgst -sha512 -r /tmp/image.bin | cut -c1-128"));
  // The first 128 hex digits are the 64-octet digest. It is signed as it stands, and the verifier
  // has to accept this signature as well.
  WriteBytes("/tmp/image.sig2", OpensslSignRaw(PkiPath("ee.key"), digest));
  Captured([&] { EXPECT_EQ(cs_verify_image_file("/tmp/image.bin", ee.c_str(), "/tmp/image.sig2", 0), 0); });

  Bytes flipped = image;
  // One changed bit alters the digest while the certificate still passes, so the failure comes
  // from the signature step.
  flipped[12345] ^= 0x80;
  WriteBytes("/tmp/flipped.bin", flipped);
  ClearLogs();
  Captured([&] {
    EXPECT_EQ(cs_verify_image_file("/tmp/flipped.bin", ee.c_str(), "/tmp/image.sig", 0), CS_ERR_SIGNATURE_VERIFY);
  });
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("Image /tmp/flipped.bin Verification failed\n"));
}

TEST_F(ImageTest, FileFormFailures) {
  const std::string ee = PkiPath("ee.der");
  // An empty image is valid when its signature covers zero octets.
  WriteBytes("/tmp/empty.bin", Bytes{});
  WriteBytes("/tmp/empty.sig", Sign(Bytes{}));
  const std::string out =
      Captured([&] { EXPECT_EQ(cs_verify_image_file("/tmp/empty.bin", ee.c_str(), "/tmp/empty.sig", 0), 0); });
  EXPECT_EQ(out.rfind("Hash Computation:    0  %", 0), 0u);
  // The hash loop never runs for an empty file, so the 0 percent is never overwritten.
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("\b")));

  // Each call spoils one argument and keeps the others good, so the expected code belongs to that
  // argument's step. The revoked certificate shows that a chain error comes back unchanged.
  Captured([&] {
    EXPECT_EQ(cs_verify_image_file(nullptr, ee.c_str(), "/tmp/empty.sig", 0), CS_ERR_INVALID_INPUT);
    EXPECT_EQ(cs_verify_image_file("/tmp/none.bin", ee.c_str(), "/tmp/empty.sig", 0), CS_ERR_FILE_OPEN);
    EXPECT_EQ(cs_verify_image_file("/tmp/empty.bin", "/tmp/none.der", "/tmp/empty.sig", 0), CS_ERR_FILE_OPEN);
    EXPECT_EQ(cs_verify_image_file("/tmp/empty.bin", ee.c_str(), "/tmp/none.sig", 0), CS_ERR_FILE_OPEN);
    EXPECT_EQ(cs_verify_image_file("/tmp/empty.bin", PkiPath("ee_revoked.der").c_str(), "/tmp/empty.sig", 0),
              CS_ERR_CERT_REVOKED);
  });
  // The log was not cleared between the calls, so one pass finds the lines of all of them.
  const std::string log = VerifyLog();
  for (const char* line : {"Error: Input\n", "Error: File /tmp/none.bin open failed\n",
                           "Error: Obtaining the hash of the image\n", "Certificate /tmp/none.der read Failed \n",
                           "Signature file /tmp/none.sig read Failed \n", "Verification Failed \n"}) {
    EXPECT_THAT(log, testing::HasSubstr(line)) << line;
  }
}

// The image, its certificate and its signature are read whole: a FIFO planted
// in the place of one fails at once (an open that waited for a writer would
// hang), as an unreadable file (a directory) there does.
TEST_F(ImageTest, PlantedFifoFailsAtOnceLikeAnUnreadableFile) {
  const Bytes image = RandomBytes(1000, 3);
  WriteBytes("/tmp/image.bin", image);
  WriteBytes("/tmp/image.sig", Sign(image));
  const std::string ee = PkiPath("ee.der");
  const char* const planted = "/tmp/planted";
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* line;  // in "/tmp/Signature_verify.log"
  };
  // The planted path takes each role in turn beside good files. The return code is the same
  // throughout, and the logged line shows which read failed.
  const Case cases[] = {
      {"image", [&] { return cs_verify_image_file(planted, ee.c_str(), "/tmp/image.sig", 0); },
       "\nFailed to read file, during SHA512 computation."},
      {"certificate", [&] { return cs_verify_image_file("/tmp/image.bin", planted, "/tmp/image.sig", 0); },
       "Certificate /tmp/planted read Failed \n"},
      {"signature", [&] { return cs_verify_image_file("/tmp/image.bin", ee.c_str(), planted, 0); },
       "Signature file /tmp/planted read Failed \n"},
      {"printed certificate", [&] { return print_cert(planted, 1); }, "Certificate /tmp/planted read Failed \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory goes first as the plain unreadable case, and the FIFO then has to give the
    // same code and line.
    for (const bool fifo : {false, true}) {
      ASSERT_EQ(fifo ? mkfifo(planted, 0600) : mkdir(planted, 0755), 0);
      ClearLogs();
      Captured([&] { EXPECT_EQ(c.call(), CS_ERR_FILE_READ) << (fifo ? "FIFO" : "directory"); });
      EXPECT_THAT(VerifyLog(), testing::HasSubstr(c.line)) << (fifo ? "FIFO\n" : "directory\n") << VerifyLog();
      // The path must be free again, or the next mkdir or mkfifo on it would fail.
      ASSERT_EQ(remove(planted), 0);
    }
  }
}

TEST_F(ImageTest, TrailerFormHandsBackTheCopies) {
  const Bytes image = RandomBytes(5000, 2);
  const Bytes cert = PkiDer("ee");
  // With 5000 image octets the signature takes 5000 to 5255, the certificate starts at 5256, and
  // the size word holds 5000.
  const Bytes buf = Trailer(image, cert);
  Outputs o;
  ASSERT_EQ(Buffer(buf, o), 0) << VerifyLog();
  ASSERT_NE(o.cert, nullptr);
  // The contents are compared, as the certificate comes back in a buffer of its own, apart from
  // buf.
  EXPECT_EQ(Bytes(o.cert, o.cert + o.cert_len), cert);
  ASSERT_EQ(o.sig_len, 256u);
  EXPECT_EQ(Bytes(o.sig, o.sig + 256), Bytes(buf.begin() + 5000, buf.begin() + 5256));
  const std::string log = VerifyLog();
  // The verifier writes this line before it looks at its arguments, so it has to open the log.
  EXPECT_EQ(log.rfind("in cs verify image buffer\n", 0), 0u);
  EXPECT_THAT(log, testing::HasSubstr("certificate length is " + std::to_string(cert.size()) + "\n"));
  EXPECT_THAT(log, testing::HasSubstr("starting value is 5256\n"));
  EXPECT_THAT(log, testing::HasSubstr("return value from cert chain is 0\n"));
  EXPECT_THAT(Debug1Log(), testing::HasSubstr("Verifying Image \n"));
}

TEST_F(ImageTest, TrailerFormRefusals) {
  const Bytes image = RandomBytes(4000, 3);
  const Bytes cert = PkiDer("ee");
  const Bytes good = Trailer(image, cert);
  struct Case {
    const char* what;
    Bytes buf;
    int code;
  };
  std::vector<Case> cases;
  Bytes flipped = good;
  // Octet 100 lies in the signed part, so the digest no longer matches the signature.
  flipped[100] ^= 1;
  cases.push_back({"flipped signed octet", flipped, CS_ERR_SIGNATURE_VERIFY});
  Bytes bad_sig = good;
  // The signature starts at 4000, so this spoils its octet 17 and leaves image and certificate
  // whole.
  bad_sig[4000 + 17] ^= 1;
  cases.push_back({"flipped signature octet", bad_sig, CS_ERR_SIGNATURE_VERIFY});
  // Swaps only the last four octets of the good buffer, so these cases differ in S alone.
  auto with_size_word = [&](uint32_t s) {
    Bytes b(good.begin(), good.end() - 4);
    PutBe32(b, s);
    return b;
  };
  // Zero would mean that nothing is signed.
  cases.push_back({"size word 0", with_size_word(0), CS_ERR_SIGNATURE_OFFSET});
  // The largest S that leaves room for signature and size word is size - 260, so size - 259 is one
  // too many.
  cases.push_back(
      {"size word past the end", with_size_word(static_cast<uint32_t>(good.size() - 259)), CS_ERR_SIGNATURE_OFFSET});
  // In 32 bits 0xFFFFFF00 + 260 would wrap to 4 and look like a small offset.
  cases.push_back({"size word near 2^32", with_size_word(0xFFFFFF00u), CS_ERR_SIGNATURE_OFFSET});
  cases.push_back({"size word 2^32 - 1", with_size_word(0xFFFFFFFFu), CS_ERR_SIGNATURE_OFFSET});
  // Too short even for the size word, so S stays 0 and is refused as such.
  cases.push_back({"three octets", Bytes{1, 2, 3}, CS_ERR_SIGNATURE_OFFSET});
  // Exactly size - 260: an empty certificate, which the chain refuses.
  cases.push_back({"empty certificate", with_size_word(static_cast<uint32_t>(good.size() - 260)), CS_ERR_GENERAL});
  // Octets after the certificate would be unsigned.
  Bytes extra = Cat({image, Sign(image), cert, Bytes{0xAA, 0xBB}});
  PutBe32(extra, 4000);
  cases.push_back({"octets after the certificate", extra, CS_ERR_SIGNATURE_OFFSET});
  cases.push_back({"signed by another key",
                   [&] {
                     // The signature is well formed but made with the sub-CA's key, while the
                     // attached certificate holds the end entity's.
                     Bytes b = Cat({image, OpensslSign(PkiPath("subca.key"), image), cert});
                     PutBe32(b, 4000);
                     return b;
                   }(),
                   CS_ERR_SIGNATURE_VERIFY});
  for (const Case& c : cases) {
    ClearLogs();
    Outputs o;
    EXPECT_EQ(Buffer(c.buf, o), c.code) << c.what << "\n" << VerifyLog();
    // A refused trailer must leave the outputs null, so the caller has nothing to free.
    EXPECT_EQ(o.cert, nullptr) << c.what;
    EXPECT_EQ(o.sig, nullptr) << c.what;
  }
  ClearLogs();
  Outputs o;
  // 0xFFFFFF00 is 4294967040, and the log has to show it in full.
  Buffer(with_size_word(0xFFFFFF00u), o);
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("Error: Obtaining the signature. Image Size : " +
                                              std::to_string(good.size()) + " sig_offset : 4294967040\n"));
}

TEST_F(ImageTest, SuppliedForm) {
  const Bytes image = RandomBytes(7000, 4);
  Bytes cert = PkiDer("ee");
  Bytes sig = Sign(image);
  Outputs o;
  // With both buffers given, all 7000 octets count as signed and no size word is looked for.
  o.cert = cert.data();
  o.cert_len = static_cast<uint32_t>(cert.size());
  o.sig = sig.data();
  o.sig_len = static_cast<uint32_t>(sig.size());
  EXPECT_EQ(Buffer(image, o), 0) << VerifyLog();
  // The verifier works on its own copies, so the caller's pointers must come back unchanged.
  EXPECT_EQ(o.cert, cert.data());
  EXPECT_EQ(o.sig, sig.data());
  EXPECT_EQ(o.sig_len, 256u);
  o.cert = o.sig = nullptr;  // the test's own buffers

  // A certificate without a signature is neither form, and neither is a signature of length zero.
  Outputs half;
  half.cert = cert.data();
  half.cert_len = static_cast<uint32_t>(cert.size());
  EXPECT_EQ(Buffer(image, half), CS_ERR_INVALID_INPUT);
  half.sig = sig.data();
  half.sig_len = 0;
  EXPECT_EQ(Buffer(image, half), CS_ERR_INVALID_INPUT);
  // These point into the test's vectors, which the destructor must not free.
  half.cert = half.sig = nullptr;
  // The null and zero arguments are refused before the form is chosen, so the nulled outputs do
  // not matter here.
  EXPECT_EQ(cs_verify_image_buffer(nullptr, 10, &half.cert, &half.cert_len, &half.sig, &half.sig_len, 0),
            CS_ERR_INVALID_INPUT);
  EXPECT_EQ(cs_verify_image_buffer(image.data(), 0, &half.cert, &half.cert_len, &half.sig, &half.sig_len, 0),
            CS_ERR_INVALID_INPUT);
  EXPECT_EQ(cs_verify_image_buffer(image.data(), 10, nullptr, &half.cert_len, &half.sig, &half.sig_len, 0),
            CS_ERR_INVALID_INPUT);
}

// A 32-bit ELF image: header, one program header, code, the section table
// (null, .text, the note) and the note at O holding the signature, the
// certificate and four spare octets.
struct ElfLayout {
  // The defaults give a valid little-endian image; a refusal test changes one field.
  bool big = false;
  uint32_t shentsize = 40;
  // Zero keeps the real offset of the section table.
  uint32_t shoff_override = 0;
  bool section_after_note = false;
};

// The header parts end at 84, the code at 3084, and three section headers at 3204, where the note
// starts; a fourth header moves it to 3244. The callback signs exactly the octets before the note.
Bytes MakeElf(const ElfLayout& l, const std::function<Bytes(const Bytes&)>& sign, const Bytes& cert) {
  Bytes b(52 + 32, 0);
  // The value 3 at offset 48 is stored as 00 03 in big-endian order and as 03 00 in little-endian
  // order.
  auto put16 = [&](size_t at, uint32_t v) {
    b[at + (l.big ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    b[at + (l.big ? 1 : 0)] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + (l.big ? i : 3 - i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  const Bytes code = RandomBytes(3000, 5);
  const uint32_t code_at = 84, shoff = code_at + static_cast<uint32_t>(code.size());
  const uint32_t shnum = l.section_after_note ? 4 : 3;
  const uint32_t note = shoff + 40 * shnum;
  // Signature, certificate and four spare octets reach the end of the buffer. The reader takes off
  // the same 260 octets and is left with the certificate's size.
  const uint32_t note_size = 256 + static_cast<uint32_t>(cert.size()) + 4;
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = l.big ? 2 : 1, b[6] = 1;
  put16(16, 2);   // e_type
  put32(28, 52);  // e_phoff
  put32(32, l.shoff_override ? l.shoff_override : shoff);
  put16(40, 52);  // e_ehsize
  put16(42, 32);  // e_phentsize
  put16(44, 1);   // e_phnum
  put16(46, l.shentsize);
  put16(48, shnum);
  put32(52, 1);      // PT_LOAD
  put32(56, 0);      // p_offset
  // The segment covers the headers and the code, [0, shoff), so it ends before the note.
  put32(68, shoff);  // p_filesz
  b.insert(b.end(), code.begin(), code.end());
  // The zero fill also makes section 0, whose type stays null.
  b.resize(note, 0);
  auto section = [&](uint32_t i, uint32_t type, uint32_t off, uint32_t size) {
    const size_t h = shoff + 40 * i;
    put32(h + 4, type);
    put32(h + 16, off);
    put32(h + 20, size);
  };
  section(1, 1, code_at, static_cast<uint32_t>(code.size()));
  section(2, 7, note, note_size);
  // Ends at note + 30, beyond the signed part, which is what the check has to catch.
  if (l.section_after_note) section(3, 1, note + 10, 20);
  // Taken after the last header is written, since a later change to these octets would break the
  // signature.
  const Bytes signed_part = b;
  const Bytes sig = sign(signed_part);
  b.insert(b.end(), sig.begin(), sig.end());
  b.insert(b.end(), cert.begin(), cert.end());
  b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  return b;
}

TEST_F(ImageTest, ElfFormBothByteOrders) {
  const Bytes cert = PkiDer("ee");
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    ElfLayout l;
    l.big = big;
    const Bytes elf = MakeElf(
        l, [](const Bytes& d) { return Sign(d); }, cert);
    if (!big) WriteBytes("/tmp/le.elf", elf);
    Outputs o;
    ASSERT_EQ(Elf(elf, o), 0) << VerifyLog();
    EXPECT_EQ(Bytes(o.cert, o.cert + o.cert_len), cert);
    EXPECT_EQ(o.sig_len, 256u);
    Bytes flipped = elf;
    // Octet 1000 is in the code, so the headers still parse and the note is found before the
    // signature fails.
    flipped[1000] ^= 1;
    Outputs f;
    EXPECT_EQ(Elf(flipped, f), CS_ERR_SIGNATURE_VERIFY);
    // The copies were already made when the signature failed, so this shows that they were taken
    // back.
    EXPECT_EQ(f.cert, nullptr);
    EXPECT_EQ(f.sig, nullptr);
    EXPECT_EQ(f.cert_len, 0u);
    EXPECT_EQ(f.sig_len, 0u);
  }
  // readelf agrees with the layout.
  const std::string sections = MustRun("readelf -S -W /tmp/le.elf 2>&1 || true");
  EXPECT_THAT(sections, testing::HasSubstr("NOTE")) << sections;
}

TEST_F(ImageTest, ElfRefusals) {
  const Bytes cert = PkiDer("ee");
  auto sign = [](const Bytes& d) { return Sign(d); };
  struct Case {
    const char* what;
    Bytes buf;
    const char* line;
  };
  std::vector<Case> cases;
  const Bytes good = MakeElf({}, sign, cert);
  // One octet below the smallest accepted size of 84.
  cases.push_back({"83 octets", Bytes(good.begin(), good.begin() + 83), "Error: Input Size\n"});
  Bytes class64 = good;
  class64[4] = 2;
  cases.push_back({"64-bit", class64, "Error: Input not supported ELF file\n"});
  Bytes magic = good;
  magic[1] = 'e';
  cases.push_back({"not ELF", magic, "Error: Input Not ELF image\n"});
  ElfLayout wrap;
  // 0xFFFFFFF0 + 120 is 104 after a 32-bit wrap, which would pass as a table inside the buffer.
  wrap.shoff_override = 0xFFFFFFF0u;  // + 40 * 3 wraps in 32 bits
  cases.push_back({"wrapping section table", MakeElf(wrap, sign, cert), "Error: Input Size\n"});
  ElfLayout entsize;
  // The reader steps through the table in 40-octet headers, so another size is refused before any
  // section is read.
  entsize.shentsize = 64;
  cases.push_back({"section header size", MakeElf(entsize, sign, cert), "Error: Input Size\n"});
  ElfLayout after;
  after.section_after_note = true;
  cases.push_back(
      {"section after the note", MakeElf(after, sign, cert), "Error: Input ELF data outside the signed part\n"});
  for (const Case& c : cases) {
    ClearLogs();
    Outputs o;
    EXPECT_EQ(Elf(c.buf, o), CS_ERR_INVALID_INPUT) << c.what;
    // The whole log must equal this one line: had the call gone on to VerifyImageBuffer, its own
    // first line would be there too.
    EXPECT_EQ(VerifyLog(), c.line) << c.what;
  }
}

TEST_F(ImageTest, ElfSectionOffsetsThatWrapAreSkipped) {
  const Bytes cert = PkiDer("ee");
  Bytes elf = MakeElf(
      {}, [](const Bytes& d) { return Sign(d); }, cert);
  // The note's offset + size wraps in 32 bits: not a usable note, so the
  // buffer is taken as a trailer, whose size word (DE AD BE EF) is refused.
  const size_t note_offset = 84 + 3000 + 2 * 40 + 16;  // sh_offset of the note, little-endian
  // The section's size is at least 260, so 0xFFFFFF00 plus that size passes 2^32.
  elf[note_offset] = 0x00;
  elf[note_offset + 1] = elf[note_offset + 2] = elf[note_offset + 3] = 0xFF;  // 0xFFFFFF00
  Outputs o;
  // This code comes from the trailer check. An invalid-input code would mean that the note had
  // been refused instead of skipped.
  EXPECT_EQ(Elf(elf, o), CS_ERR_SIGNATURE_OFFSET);
}

TEST_F(ImageTest, ElfWithoutNoteIsATrailerBuffer) {
  const Bytes cert = PkiDer("ee");
  Bytes plain = MakeElf(
      {}, [](const Bytes&) { return Bytes(256, 0); }, cert);
  // The cut also drops the 256 zero octets that stood in for a signature.
  plain.resize(84 + 3000);       // header and code only: no section table in the buffer
  // With no sections the search for a note ends at once and the whole buffer goes on to the
  // trailer form.
  plain[48] = 0, plain[49] = 0;  // e_shnum 0
  plain[32] = plain[33] = plain[34] = plain[35] = 0;
  // Signed after the header edits, with 3084 as the size word.
  const Bytes buf = Trailer(plain, cert);
  Outputs o;
  EXPECT_EQ(Elf(buf, o), 0) << VerifyLog();
  EXPECT_EQ(o.sig_len, 256u);
}

TEST_F(ImageTest, PrintCert) {
  // Kind 1 prints a certificate and kind 2 a CRL; the first line of the output shows which reader
  // ran.
  const std::string cert = Captured([] { EXPECT_EQ(print_cert(PkiPath("ee.der").c_str(), 1), 0); });
  EXPECT_EQ(cert.rfind("Certificate:\n", 0), 0u);
  EXPECT_EQ(cs_debug, 10);
  const std::string crl = Captured([] { EXPECT_EQ(print_cert(PkiPath("crl.der").c_str(), 2), 0); });
  EXPECT_EQ(crl.rfind("Certificate Revocation List (CRL):\n", 0), 0u);
  // The path has no file, so the call fails at opening, before anything is printed.
  EXPECT_EQ(print_cert("/tmp/none", 1), CS_ERR_FILE_OPEN);
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("Certificate /tmp/none read Failed \n"));
}

}  // namespace
