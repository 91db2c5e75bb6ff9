// Fuzz harness of one record's decoder, chosen at build time: each program
// defines kMarshFuzzRecord (fuzz/record_name.cc.in).
// Whatever the input: no crash, no read past it, no leak. An accepted input must
// re-encode to exactly itself, with every absent member zero, and decode again
// to an equal record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec_testing.h"
#include "record_codec.h"

extern const char kMarshFuzzRecord[];

namespace {

[[noreturn]] void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "%s decoder: %s (input of %zu bytes)\n", kMarshFuzzRecord, what, size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marsh::testing::AnyRecord;
  static const marsh::testing::RecordOps& ops = marsh::testing::RecordNamed(kMarshFuzzRecord);
  const marsh::RecordSchema& schema = *ops.schema;

  AnyRecord first(ops);
  const int rc = ops.decode(first.get(), data, size, std::malloc);
  if (rc < 0) {
    if (rc < MARSH_ERR_NOMEM) Fail("unknown result", size);
    if (!marsh::AbsentFieldsClear(schema, first.get())) Fail("refused input left members set", size);
    return 0;
  }
  if (!marsh::AbsentFieldsClear(schema, first.get())) Fail("absent member not zero", size);

  std::vector<uint8_t> again(size + 1);
  const int64_t n = ops.encode(first.get(), again.data(), again.size());
  if (n != static_cast<int64_t>(size)) Fail("re-encoding has another length", size);
  if (size != 0 && std::memcmp(again.data(), data, size) != 0) Fail("re-encoding differs", size);

  AnyRecord second(ops);
  if (ops.decode(second.get(), again.data(), size, std::malloc) != 0) Fail("re-encoding refused", size);
  if (!marsh::RecordsEqual(schema, first.get(), second.get())) Fail("second decode differs", size);
  return 0;
}
