// Free and total size of partitions, and the choice of a partition for a
// download.
#include <climits>
#include <string>

#include "base/c_boundary.h"
#include "df_output.h"
#include "disk_size.h"
#include "instcomm_disk.h"
#include "instcomm_runner.h"
#include "instcomm_util.h"
#include "remote/remote_card.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

// The command passes through two shells: the path is quoted for the remote one, then the whole df
// command is quoted again for the local one that starts ssh. -P keeps each file system on one line
// and -k sets 1 KB units.
int RemoteFreeKb(uint32_t node_ip, const char* path) {
  const std::string remote = "df -P -k " + inst::runner::ShellQuotePath(path);
  const std::string cmd = inst::remote::SshPrefix(inst::remote::DottedQuad(node_ip)) + inst::runner::ShellQuote(remote);
  char out[256] = "";
  // The command goes in as an argument to "%s", so a percent sign in the path is not read as a
  // format.
  if (inst_runcmd_outbuff(out, sizeof out, "%s", cmd.c_str()) != 0) {
    INST_TRACE("", "unable to run df /  \n");
    return -1;
  }
  const auto avail = inst::disk::DfAvailableKb(out);
  if (!avail) {
    INST_TRACE("", "unable to run df /  \n");
    return -1;
  }
  const int kb = *avail > INT_MAX ? INT_MAX : static_cast<int>(*avail);
  INST_TRACE("d", "Free size :%d\n", kb);
  return kb;
}

// Address 0 means this machine, which is measured with statvfs; any other address is asked over
// ssh. Both ways give KB capped at INT_MAX, or -1.
int PartFreeKb(uint32_t node_ip, const char* path) {
  if (node_ip != 0) return RemoteFreeKb(node_ip, path);
  const auto fs = inst::disk::MeasureFs(path);
  if (!fs) {
    INST_TRACE("", "unable to run df /  \n");
    return -1;
  }
  const int kb = inst::disk::KbAsInt(fs->avail_bytes);
  INST_TRACE("d", "Free size :%d\n", kb);
  return kb;
}

}  // namespace

extern "C" int instcomm_get_part_free_size(uint32_t node_ip, const char* path) {
  const inst::ExportedCall exported;
  if (path == nullptr) return -1;
  return inst::CallGuarded(-1, [&] { return PartFreeKb(node_ip, path); });
}

extern "C" int instcomm_get_part_total_size(const char* path) {
  const inst::ExportedCall exported;
  // A null path is folded into the same empty result as a failed measurement, so both end in -1.
  const auto fs = path != nullptr ? inst::disk::MeasureFs(path) : std::nullopt;
  if (!fs) {
    INST_TRACE("", "unable to run df /  \n");
    return -1;
  }
  const int kb = inst::disk::KbAsInt(fs->total_bytes);
  INST_TRACE("d", "Total size :%d\n", kb);
  return kb;
}

// Picks the tightest fit among the four partitions, or -1. use_total affects only scratch, which
// is then judged by its whole size instead of its free space.
extern "C" int instcomm_find_available_space(int required_kb, bool use_total, int kind) {
  const inst::ExportedCall exported;
  INST_TRACE("d", "Required Size 1K-Block : %d \n", required_kb);
  // Widening before the addition keeps a required_kb near INT_MAX from overflowing; only the
  // traced value is capped.
  const long long required = static_cast<long long>(required_kb) + 18;
  INST_TRACE("d", "Required Size 1K-Block : %d \n", static_cast<int>(required > INT_MAX ? INT_MAX : required));
  int size[4];
  size[INSTCOMM_PART_ROOT] = instcomm_get_part_free_size(0, "/");
  INST_TRACE("d", "Boot Partition Free Size 1K-Block : %d \n", size[0]);
  size[INSTCOMM_PART_REPO] = instcomm_get_part_free_size(0, "/install_repo");
  INST_TRACE("d", "Install repo  Partition free Size 1K-Block : %d \n", size[1]);
  size[INSTCOMM_PART_DISK1] = instcomm_get_part_free_size(0, "/misc/disk1");
  INST_TRACE("d", "Misc disk1  Partition free Size 1K-Block : %d \n", size[3]);
  if (kind == 1 || kind == 4) {
    size[INSTCOMM_PART_SCRATCH] = 0;
  } else if (use_total) {
    size[INSTCOMM_PART_SCRATCH] = instcomm_get_part_total_size("/misc/scratch");
    INST_TRACE("d", "Misc scratch Partition Total Size 1K-Block : %d \n", size[2]);
  } else {
    size[INSTCOMM_PART_SCRATCH] = instcomm_get_part_free_size(0, "/misc/scratch");
    INST_TRACE("d", "Misc scratch Partition free Size 1K-Block : %d \n", size[2]);
  }
  int chosen = -1;
  for (int i = 0; i < 4; ++i) {
    INST_TRACE("dd", "Parition index: %d : Free Size: %d \n", i, size[i]);
    // For a need of 9018 KB with 8192 in repo, 16384 in scratch, 12288 in disk1 and more in root,
    // disk1 wins as the smallest that fits. The strict < keeps the lower index on a tie, and a
    // size of -1 fails any need of 0 or more.
    if (size[i] >= required && (chosen < 0 || size[i] < size[chosen])) chosen = i;
  }
  INST_TRACE("d", "Found Partition index: %d \n", chosen);
  return chosen;
}
