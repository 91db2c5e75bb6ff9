/*
 * Builds encoded file-control messages and finds how many names fit in one. The size search runs
 * the real encoder for its measurements, so it follows the wire format without a size formula of
 * its own.
 */
#include "pkgdist_file_ctrl_kit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "instcomm_pkgdist_data.h"
#include "pkgdist_data_wire.h"

namespace pkgdist::testing {

std::vector<uint8_t> EncodeFileCtrl(uint32_t op, uint32_t xact_id, const std::vector<std::string> &names,
                                    uint32_t storage_loc, uint32_t file_type, uint32_t prio, size_t room) {
  pkgdist_file_send_ctrl m{};
  pkgdist_file_send_ctrl_set_op(&m, op);
  pkgdist_file_send_ctrl_set_xact_id(&m, xact_id);
  if (op == PKGDIST_FILE_SEND) {
    pkgdist_file_send_ctrl_set_file_type(&m, file_type);
    pkgdist_file_send_ctrl_set_prio(&m, prio);
  }
  if (op != PKGDIST_FILE_CANCEL) {
    pkgdist_file_send_ctrl_set_storage_loc(&m, storage_loc);
    // One slot more than the names, so an empty list still asks for a non-zero size. The array and
    // the strdup copies come from the malloc family because the message is released with free
    // below.
    auto **list = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
    pkgdist_file_send_ctrl_set_files(&m, list, static_cast<uint32_t>(names.size()));
  }
  std::vector<uint8_t> out(room);
  const int64_t n = marsh_pkgdist_file_send_ctrl_encode_ext(&m, out.data(), out.size(), nullptr, nullptr, nullptr);
  // An encode result of zero or less becomes an empty vector.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  marsh_pkgdist_file_send_ctrl_free_ext(&m, free, nullptr, 0);
  return out;
}

std::vector<std::string> MostNamesOneMessageHolds(const std::string &prefix, uint32_t xact_id) {
  auto names = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      // Six padded digits keep all names equally long up to index 999999; 24 bytes also hold the
      // 20 digits of the largest 64-bit index.
      char num[24];
      snprintf(num, sizeof num, "%06zu", i);
      out.push_back(prefix + num);
    }
    return out;
  };
  auto fits = [&](size_t n) {
    return EncodeFileCtrl(PKGDIST_FILE_SEND, xact_id, names(n)).size() <= data::kFileCtrlBuf;
  };
  // Every name costs the same but the count's own field may grow: estimated,
  // then moved to the exact most.
  const size_t one = EncodeFileCtrl(PKGDIST_FILE_SEND, xact_id, names(1)).size();
  // Subtracting the one-name size cancels the fixed part and leaves the cost of a single name.
  const size_t each = EncodeFileCtrl(PKGDIST_FILE_SEND, xact_id, names(2)).size() - one;
  // With, say, a 1000-byte buffer, 100 bytes for one name and 20 for each further one, this starts
  // at 900 / 20 + 1 = 46. The loops below then step down until it fits and up while one more still
  // does.
  size_t n = (data::kFileCtrlBuf - one) / each + 1;
  while (n > 0 && !fits(n)) --n;
  while (fits(n + 1)) ++n;
  return names(n);
}

}  // namespace pkgdist::testing
