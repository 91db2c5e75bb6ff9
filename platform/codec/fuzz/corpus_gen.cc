// Writes the checked-in seed corpus of the decoder fuzz harnesses: for every
// record, valid encodings of an empty record, of small values with empty parts,
// of small values with short parts and of the protocol's limits.
// Usage: marsh_corpus_gen <corpus folder>   (one sub-folder per record)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codec_testing.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace marsh::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  struct Seed {
    const char* file;
    bool empty;
    Extent extent;
  };
  for (const RecordOps& ops : AllRecords()) {
    const Seed seeds[] = {
        {"empty", true, {}},
        {"small_empty_parts", false, {.text_len = 0, .list_count = 0, .bytes_len = 0, .largest = false}},
        {"small", false, {.text_len = 5, .list_count = 3, .bytes_len = 9, .largest = false}},
        {"limits", false, LimitsOf(*ops.schema)},
    };
    const fs::path dir = fs::path(argv[1]) / std::string(ops.name());
    fs::create_directories(dir);
    for (const Seed& seed : seeds) {
      AnyRecord rec(ops);
      if (!seed.empty) FillEveryField(*ops.schema, rec.get(), seed.extent);
      const auto bytes = EncodeOrDie(ops, rec.get());
      std::ofstream out(dir / seed.file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (dir / seed.file).c_str());
        return 1;
      }
    }
  }
  return 0;
}
