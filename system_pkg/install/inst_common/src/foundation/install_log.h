// Internals of the install log shared with its tests and the compressor.
#ifndef INST_FOUNDATION_INSTALL_LOG_H
#define INST_FOUNDATION_INSTALL_LOG_H

#include <cstdint>
#include <string>

namespace instcomm::install_log {

inline constexpr const char* kDir = "/var/log/install/";
inline constexpr long kRotateAbove = 262144;  // a file of exactly this size stays
inline constexpr unsigned kKeep = 16;         // archives n-15 .. n remain

// "<dir>/<prog>.log", "<dir>/<prog>.log.<n>" (being compressed) and
// "<dir>/<prog>.log.<n>.gz"; the doubled slash is kept.
std::string CurrentName();
std::string MakingName(uint8_t index);
std::string ArchiveName(uint8_t index);

// The index the next rotation uses, from the archives present (an archive still
// being compressed counts as present).
uint8_t NextIndex();

// Entries written together: each is formatted and time-stamped when added, as
// instcomm_log would, and they reach the file in one append per 64 KiB (one
// lock, one check that the file is current) rather than one each. For calls
// that log a line per entry of lists of a hundred thousand. The file then
// holds what single entries would have given; a rotation comes after the
// append that took the file past the limit. Out of memory, entries are lost
// and the caller is not disturbed.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { Flush(); }
  void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Flush();

 private:
  std::string text_;
};

}  // namespace instcomm::install_log

#endif
