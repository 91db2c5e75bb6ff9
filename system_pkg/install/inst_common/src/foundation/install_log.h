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

}  // namespace instcomm::install_log

#endif
