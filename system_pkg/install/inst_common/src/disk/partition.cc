// Free and total size of partitions, and the choice of a partition for a
// download.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "disk_size.h"
#include "instcomm_disk.h"
#include "instcomm_runner.h"
#include "instcomm_util.h"
#include "remote/remote_card.h"
#include "runner/shell_quote.h"

namespace {

// Column 4 (available 1K blocks) of the last line of `df -P -k` output.
std::optional<long long> DfAvailable(const std::string& out) {
  std::string last;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  std::istringstream fields(last);
  std::vector<std::string> cols;
  for (std::string f; fields >> f;) cols.push_back(f);
  if (cols.size() < 6) return std::nullopt;
  const std::string& avail = cols[3];
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(avail.c_str(), &end, 10);
  if (avail.empty() || *end != '\0' || errno != 0 || v < 0) return std::nullopt;
  return v;
}

int RemoteFreeKb(uint32_t node_ip, const char* path) {
  const std::string remote = "df -P -k " + inst::runner::ShellQuotePath(path);
  const std::string cmd = inst::remote::SshPrefix(inst::remote::DottedQuad(node_ip)) + inst::runner::ShellQuote(remote);
  char out[256] = "";
  if (inst_runcmd_outbuff(out, sizeof out, "%s", cmd.c_str()) != 0) {
    instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 20, "", "unable to run df /  \n");
    return -1;
  }
  const auto avail = DfAvailable(out);
  if (!avail) {
    instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 20, "", "unable to run df /  \n");
    return -1;
  }
  const int kb = *avail > INT_MAX ? INT_MAX : static_cast<int>(*avail);
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 21, "d", "Free size :%d\n", kb);
  return kb;
}

}  // namespace

extern "C" int instcomm_get_part_free_size(uint32_t node_ip, const char* path) {
  if (path == nullptr) return -1;
  try {
    if (node_ip != 0) return RemoteFreeKb(node_ip, path);
  } catch (...) {
    return -1;
  }
  const auto fs = inst::disk::MeasureFs(path);
  if (!fs) {
    instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 20, "", "unable to run df /  \n");
    return -1;
  }
  const int kb = inst::disk::KbAsInt(fs->avail_bytes);
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 21, "d", "Free size :%d\n", kb);
  return kb;
}

extern "C" int instcomm_get_part_total_size(const char* path) {
  const auto fs = path != nullptr ? inst::disk::MeasureFs(path) : std::nullopt;
  if (!fs) {
    instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 20, "", "unable to run df /  \n");
    return -1;
  }
  const int kb = inst::disk::KbAsInt(fs->total_bytes);
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 22, "d", "Total size :%d\n", kb);
  return kb;
}

extern "C" int instcomm_find_available_space(int required_kb, bool use_total, int kind) {
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 23, "d", "Required Size 1K-Block : %d \n", required_kb);
  const long long required = static_cast<long long>(required_kb) + 18;
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 23, "d", "Required Size 1K-Block : %d \n",
                      static_cast<int>(required > INT_MAX ? INT_MAX : required));
  int size[4];
  size[INSTCOMM_PART_ROOT] = instcomm_get_part_free_size(0, "/");
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 24, "d", "Boot Partition Free Size 1K-Block : %d \n", size[0]);
  size[INSTCOMM_PART_REPO] = instcomm_get_part_free_size(0, "/install_repo");
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 25, "d", "Install repo  Partition free Size 1K-Block : %d \n", size[1]);
  size[INSTCOMM_PART_DISK1] = instcomm_get_part_free_size(0, "/misc/disk1");
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 26, "d", "Misc disk1  Partition free Size 1K-Block : %d \n", size[3]);
  if (kind == 1 || kind == 4) {
    size[INSTCOMM_PART_SCRATCH] = 0;
  } else if (use_total) {
    size[INSTCOMM_PART_SCRATCH] = instcomm_get_part_total_size("/misc/scratch");
    instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 27, "d", "Misc scratch Partition Total Size 1K-Block : %d \n", size[2]);
  } else {
    size[INSTCOMM_PART_SCRATCH] = instcomm_get_part_free_size(0, "/misc/scratch");
    instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 28, "d", "Misc scratch Partition free Size 1K-Block : %d \n", size[2]);
  }
  int chosen = -1;
  for (int i = 0; i < 4; ++i) {
    instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 29, "dd", "Parition index: %d : Free Size: %d \n", i, size[i]);
    if (size[i] >= required && (chosen < 0 || size[i] < size[chosen])) chosen = i;
  }
  instcomm_util_trace(INSTCOMM_TP_BASE_DISK + 30, "d", "Found Partition index: %d \n", chosen);
  return chosen;
}
