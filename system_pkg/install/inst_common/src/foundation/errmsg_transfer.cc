// Rewords the error output of a file transfer between the admin plane and YKV.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bounded_text.h"
#include "inst_errmsg.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"

namespace {

// These three are both what is searched for in the transfer's output and how the reworded message
// begins, so changing one also changes which errors are recognised.
constexpr const char kNoSpace[] = "No space left on device";
constexpr const char kTimedOut[] = "Connection timed out";
constexpr const char kRefused[] = "Connection refused";

// Ends with a newline, and the format that prints it adds another.
constexpr const char kSpaceAdvice[] =
    "ERROR! No enough space to proceed with ADD operation. \n \t1. Please ensure that the free space in "
    "'harddisk:' of Rovozaza and SDR is at least twice the total size of all packages being added \n\t2. "
    "Please ensure that the free space in 'rootfs' of Rovozaza and SDR is enough to hold the total size of "
    "all the packages being installed \n\tPlease consider following steps to proceed :\n\t\t1. 'install "
    "remove' unwanted inactive packages and ISOs.\n\t\t2. Delete old core files from 'harddisk:' on Rovozaza "
    "and SDR .\n\t\t3. Remove unnecessary data from 'rootfs' and 'harddisk:' of Rovozaza and SDR\n";

constexpr const char kCheckList[] =
    "Please make sure that \n\t\t1. The syntax of the command is correct\n\t\t2. The harddisk is mounted "
    "correctly on YKV and Rovozaza\n\t\t3. The softlink /harddisk: -> /misc/disk1 is not broken on YKV and "
    "Rovozaza\n";

// Holds only when msg is terminated inside its buffer.
bool Contains(const char* msg, const char* what) {
  // memchr() goes first because strstr() would run past the buffer if no terminator were there.
  return memchr(msg, '\0', INST_TRANSFER_MSG_SIZE) != nullptr && strstr(msg, what) != nullptr;
}

// Replaces the whole message: cleared, then at most 4094 characters.
template <typename... Args>
void Rewrite(char* msg, const char* fmt, Args... args) {
  // Wipes the old text before formatting, so no argument may point into msg.
  memset(msg, 0, INST_TRANSFER_MSG_SIZE);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // One byte less than the buffer, so its last byte keeps the zero from memset(). The format is
  // not a literal here and its warning is off, so each caller has to match arguments to format
  // itself.
  snprintf(msg, INST_TRANSFER_MSG_SIZE - 1, fmt, args...);
#pragma GCC diagnostic pop
}

}  // namespace

// msg is read and rewritten in place and must be a buffer of INST_TRANSFER_MSG_SIZE bytes,
// whatever the length of its text.
extern "C" uint64_t instcomm_error_message_formating(uint32_t direction, const char* peer, const char* dir, char* msg) {
  const inst::ExportedCall exported;
  if (dir == nullptr || msg == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  // Passing a null pointer to "%s" is undefined; this prints "ykv (null)", with the brackets
  // coming from the format.
  const char* ykv = peer != nullptr ? peer : "null";
  instcomm::BoundedText tail(msg, INST_TRANSFER_MSG_SIZE);

  if (direction == 0 || direction == 1) {
    const bool download = direction == 0;
    // The first match wins, in the order space, timeout, refusal. The rewrite drops the original
    // text, including any other error it named.
    if (Contains(msg, kNoSpace)) {
      if (download) {
        Rewrite(msg, "%s: (No space in %s to download pkgs from ykv (%s) to admin)\n%s\n", kNoSpace, dir, ykv,
                kSpaceAdvice);
      } else {
        Rewrite(msg, "%s: (No space in %s to upload pkgs from admin to ykv (%s))\n", kNoSpace, dir, ykv);
      }
    } else if (Contains(msg, kTimedOut)) {
      // Both formats take the same two strings in the same order, so the choice of direction
      // changes only the wording.
      Rewrite(msg,
              download ? "%s: (Connection timed out from ykv (%s) to admin, please check ip and port are correct)\n"
                       : "%s: (Connection timed out from admin to ykv (%s), please check ip and port are correct)\n",
              kTimedOut, ykv);
    } else if (Contains(msg, kRefused)) {
      Rewrite(msg,
              download
                  ? "%s: (Connection refused at ykv (%s) from admin, please check if sshd server is running in ykv)\n"
                  : "%s: (Connection refused from admin to ykv (%s), please check if sshd server is running in ykv)\n",
              kRefused, ykv);
    } else {
      // An unknown error keeps its own text, and the list follows it: "scp: weird" stays readable.
      tail.Append("%s", kCheckList);
    }
  } else if (direction == 2) {
    tail.Append(":(base rpm be extracted to %s in admin)\n", dir);
  }
  // Any other direction leaves msg as it was and also counts as success.
  return 0;
}
