/*
 * Checks the error stack rendered from a marked text, the producer calls that build such a text,
 * and the rewording of file-transfer messages. Render() hands the renderer a writable copy,
 * because rendering cuts its input apart, while Head() and Foot() supply the frame so that a
 * layout case spells out only its body. The fixture removes the install log directory before each
 * test, so checks on the log see what the running test wrote. The expected wording is written out
 * again here, so a change of wording in the renderer or the transfer code has to be made in this
 * file too.
 */
#include "inst_errmsg.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install_log.h"
#include "testkit/file_text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "private_mounts.h"

namespace {

using ::testing::HasSubstr;

// Parentheses matter: with braces this would be a string of two characters, the one with code 80
// and a dash.
const std::string kDashes(80, '-');
// Includes the line breaks and tab the renderer puts around its advice. One of the two closing
// newlines belongs to the advice, the other to the format that prints it.
const std::string kAdvice =
    "\n\tPlease collect 'show tech-support install one-showtech' from YKV and 'show tech-support krono' from "
    "Admin and pass this information to your ORV representative for support.\n\n";

std::string Head(const std::string& location) {
  return "\n" + kDashes + "\nError stack for location " + location + "\n\n";
}
std::string Foot() { return kDashes + "\n"; }

// A flag of 7 means that the renderer did not set it, since Render() starts with that value.
struct Rendered {
  std::string out;
  int flag;
};

// The output buffer has one zeroed byte beyond the size passed on, so reading it as a string ends
// even if the renderer writes nothing or fills every byte it was given.
Rendered Render(const std::string& text, uint32_t size = 4096, const char* location = "install add") {
  std::vector<char> err(text.begin(), text.end());
  err.push_back('\0');
  std::vector<char> out(size + 1, '\0');
  uint8_t flag = 7;
  inst_parse_n_dump_err_str(err.data(), location, out.data(), size, &flag);
  return {out.data(), flag};
}

class ErrMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();  // the renderer writes the install log
    // The process may still hold the removed log open. The next entry finds that the open file no
    // longer matches the path and creates directory and file anew.
    std::filesystem::remove_all(instcomm::install_log::kDir);
  }
};

struct RenderCase {
  const char* text;
  std::string body;  // between the head and the foot
};

TEST_F(ErrMsgTest, RendersTheDocumentedLayout) {
  // Errors are numbered through the whole text, so "e" in the first row is 3 although tips come
  // before it. Tips are numbered per run, which is why the second row has "1>" twice. Rows without
  // an "R:" entry end with the general advice.
  const RenderCase cases[] = {
      {"E:a;E:b;R:c;R:d;E:e;", "\t1# a\n\t2# b\n\t    Troubleshooting tips:\n\t\t1>c\n\t\t2>d\n\t3# e\n"},
      {"E:a;R:c;E:b;R:d;",
       "\t1# a\n\t    Troubleshooting tips:\n\t\t1>c\n\t2# b\n\t    Troubleshooting tips:\n\t\t1>d\n"},
      {"E:a;plain;R:c;more;", "\t1# a\n\t   plain\n\t    Troubleshooting tips:\n\t\t1>c\n\t\t  more\n"},
      {"E:a;", "\t1# a\n" + kAdvice},
      {"E:a", kAdvice},  // nothing after the last ';' is an entry
      {"E:;", "\t1# \n" + kAdvice},
      {"E:a;;E:b;", "\t1# a\n\t2# b\n" + kAdvice},
      {"E:outer E:inner;", "\t1# inner\n" + kAdvice},  // the last marker in an entry counts
      {"E:deepest failure;E:outer failure;R:what to do;",
       "\t1# deepest failure\n\t2# outer failure\n\t    Troubleshooting tips:\n\t\t1>what to do\n"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Rendered r = Render(c.text);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.out, Head("install add") + c.body + Foot());
  }
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("INFO: Error in new format\n"));
}

TEST_F(ErrMsgTest, EmptyEntryLogsTwoDebugLinesAndContinuationsOneMore) {
  // Splits into "E:a" and an empty entry; the empty one is logged but adds nothing to the output.
  Render("E:a;;");
  std::string log = inst_test::InstallLogText();
  EXPECT_THAT(log, HasSubstr("DEBUG: error/resolution marker not found\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG: Nothing to log, continuing\n"));
  // Has to come before the second Render(), because the log keeps growing within a test and would
  // then contain this line.
  EXPECT_THAT(log, Not(HasSubstr("DEBUG: Continuing with previous marker type\n")));
  Render("E:a;plain;");
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("DEBUG: Continuing with previous marker type\n"));
}

TEST_F(ErrMsgTest, TooSmallTextLeavesOutputAndFlagAlone) {
  // The longest of these has two characters, one fewer than the renderer accepts. It returns
  // before looking at the format, so even "E:" leaves the flag at 7.
  for (const char* text : {"", "E", "E:"}) {
    SCOPED_TRACE(text);
    std::string err = text;
    char out[16] = "untouched";
    uint8_t flag = 7;
    inst_parse_n_dump_err_str(err.data(), "loc", out, sizeof out, &flag);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(flag, 7);
  }
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("Error: Too small error string\n"));
}

TEST_F(ErrMsgTest, OldFormatIsCopiedWhenItFits) {
  Rendered r = Render("rpm -i failed: bad header", 64);
  EXPECT_EQ(r.flag, 0);
  EXPECT_EQ(r.out, "rpm -i failed: bad header");
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("INFO: Error in old format\n"));

  r = Render("0123456789", 11);  // 10 characters into 11 bytes fit
  EXPECT_EQ(r.out, "0123456789");
  r = Render("0123456789", 10);  // size characters or more: nothing copied
  // Render() zeroes the buffer, so an empty result alone could also mean that nothing was
  // attempted. The flag and the log line below show that the old-format path ran and its copy
  // failed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.flag, 0);
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("ERROR: Failed to copy error message to final_buff\n"));
}

TEST_F(ErrMsgTest, TextIsConsumedAndOutputNeverOverrunsItsSize) {
  std::string err = "E:a;R:b;";
  char big[1024];
  uint8_t flag = 0;
  inst_parse_n_dump_err_str(err.data(), "loc", big, sizeof big, &flag);
  // The length 8 is needed: without it the expected string would end at the first zero byte, as
  // "E:a". Both semicolons have become terminators.
  EXPECT_EQ(err, std::string("E:a\0R:b\0", 8));

  // The whole text is 249 characters long, so even the largest size below cuts it.
  const std::string full = Render("E:first;E:second;R:fix;", 4096, "loc").out;
  // Size 1 has room for the terminator alone, 50 and 100 end inside the head, and 200 ends after
  // the last tip has begun the foot.
  for (uint32_t size : {1u, 2u, 50u, 100u, 200u}) {
    SCOPED_TRACE(size);
    // Sixteen guard bytes lie on either side of the part handed to the renderer, and a write
    // outside that part changes one of them.
    std::vector<char> mem(size + 32, '#');
    std::string e = "E:first;E:second;R:fix;";
    inst_parse_n_dump_err_str(e.data(), "loc", mem.data() + 16, size, &flag);
    // A buffer of size bytes holds the first size - 1 characters and the terminator, so a cut text
    // is still a proper string.
    EXPECT_EQ(std::string(mem.data() + 16), full.substr(0, size - 1));
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(mem[i], '#');
      // Index 16 + size is the first byte after the renderer's part.
      EXPECT_EQ(mem[16 + size + i], '#');
    }
  }
}

TEST_F(ErrMsgTest, NullArgumentsDoNothing) {
  std::string err = "E:a;";
  char out[8] = "same";
  uint8_t flag = 7;
  inst_parse_n_dump_err_str(nullptr, "loc", out, sizeof out, &flag);
  inst_parse_n_dump_err_str(err.data(), nullptr, out, sizeof out, &flag);
  inst_parse_n_dump_err_str(err.data(), "loc", nullptr, sizeof out, &flag);
  EXPECT_STREQ(out, "same");
  EXPECT_EQ(flag, 7);
  // The null checks come before the text is cut, so its semicolon is still there.
  EXPECT_EQ(err, "E:a;");
}

TEST_F(ErrMsgTest, LastOccurrenceWithoutOverlap) {
  const char* s = "xE:aE:b";
  // The two matches start at 1 and 4; the later one is returned.
  EXPECT_EQ(inst_strrstr(s, "E:"), s + 4);
  const char* a = "aaa";
  EXPECT_EQ(inst_strrstr(a, "aa"), a);  // the search resumes after "aa": no overlap
  EXPECT_EQ(inst_strrstr("abc", "x"), nullptr);
  EXPECT_EQ(inst_strrstr("abc", ""), nullptr);
  EXPECT_EQ(inst_strrstr(nullptr, "E:"), nullptr);
  EXPECT_EQ(inst_strrstr("abc", nullptr), nullptr);
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("INFO: Invalid input, returning NULL\n"));
}

// --- producer side ---------------------------------------------------------

// A callee that fails: fills the caller's text if it is still empty.
void Callee(char** err) {
  char* text = nullptr;
  inst_errmsg_add_error(&text, "deepest failure: %s\n", "disk");
  // Gives text away whether or not the caller takes it, so Callee() must not free it.
  inst_errmsg_hand_over(err, text);
}

TEST_F(ErrMsgTest, NestedProducersGiveDeepestFirstAndNeverReplaceAText) {
  char* text = nullptr;
  Callee(&text);
  // Appends to the text the callee left. The callee failed first, so its entry stays in front; the
  // newline at the end of the message gives way to ';'.
  inst_errmsg_add_error(&text, "outer failure\n");
  inst_errmsg_add_resolution(&text, "what to do\n");
  EXPECT_STREQ(text, "E:deepest failure: disk;E:outer failure;R:what to do;");

  char* caller = nullptr;
  inst_errmsg_hand_over(&caller, text);
  // The same pointer shows that the text was moved and not copied, so text and caller share one
  // block and it is freed once, at the end.
  EXPECT_EQ(caller, text);

  char* second = nullptr;
  inst_errmsg_add_error(&second, "no newline");
  EXPECT_STREQ(second, "E:no newline;");
  inst_errmsg_hand_over(&caller, second);  // already has a text: the new one is freed
  EXPECT_STREQ(caller, "E:deepest failure: disk;E:outer failure;R:what to do;");
  // Having neither a place for the text nor a text is accepted.
  inst_errmsg_hand_over(nullptr, nullptr);
  free(caller);
}

TEST_F(ErrMsgTest, ProducerTextStaysWithinItsBuffer) {
  char* text = nullptr;
  const std::string long_msg(700, 'x');
  // Each entry would take 703 characters with "E:" and ';', so five come to 3515. The buffer has
  // to be smaller than that for the limit to be reached.
  for (int i = 0; i < 5; ++i) inst_errmsg_add_error(&text, "%s\n", long_msg.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), INST_ERRMSG_SIZE - 1);
  EXPECT_EQ(std::string(text, 2), "E:");
  free(text);
}

// --- transfer messages -----------------------------------------------------

struct TransferCase {
  // Names the row in a failure message; it is not passed to the call.
  const char* what;
  uint32_t direction;
  const char* peer;
  std::string msg;
  std::string expect;
};

TEST_F(ErrMsgTest, TransferMessagesAreReworded) {
  // Expected after a failed download for lack of space, but not after an upload.
  const std::string space_advice =
      "ERROR! No enough space to proceed with ADD operation. \n \t1. Please ensure that the free space in "
      "'harddisk:' of Rovozaza and SDR is at least twice the total size of all packages being added \n\t2. "
      "Please ensure that the free space in 'rootfs' of Rovozaza and SDR is enough to hold the total size of "
      "all the packages being installed \n\tPlease consider following steps to proceed :\n\t\t1. 'install "
      "remove' unwanted inactive packages and ISOs.\n\t\t2. Delete old core files from 'harddisk:' on "
      "Rovozaza and SDR .\n\t\t3. Remove unnecessary data from 'rootfs' and 'harddisk:' of Rovozaza and SDR\n";
  const std::string check_list =
      "Please make sure that \n\t\t1. The syntax of the command is correct\n\t\t2. The harddisk is mounted "
      "correctly on YKV and Rovozaza\n\t\t3. The softlink /harddisk: -> /misc/disk1 is not broken on YKV and "
      "Rovozaza\n";
  // Direction 0 is a download to admin and 1 an upload to ykv; 2 adds a note to the text, and 3
  // leaves it alone. The row with two known errors fixes their priority: lack of space is reported
  // although the refusal comes first in the text.
  const TransferCase cases[] = {
      {"upload refused", 1, "192.0.2.1", "ssh: connect to host: Connection refused\n",
       "Connection refused: (Connection refused from admin to ykv (192.0.2.1), please check if sshd server is "
       "running in ykv)\n"},
      {"upload refused, no peer", 1, nullptr, "Connection refused",
       "Connection refused: (Connection refused from admin to ykv (null), please check if sshd server is running "
       "in ykv)\n"},
      {"download refused", 0, "p", "Connection refused",
       "Connection refused: (Connection refused at ykv (p) from admin, please check if sshd server is running in "
       "ykv)\n"},
      {"space wins over refused", 0, "p", "Connection refused\nNo space left on device\n",
       "No space left on device: (No space in /harddisk: to download pkgs from ykv (p) to admin)\n" + space_advice +
           "\n"},
      {"upload space", 1, "p", "No space left on device",
       "No space left on device: (No space in /harddisk: to upload pkgs from admin to ykv (p))\n"},
      {"download timed out", 0, "p", "Connection timed out",
       "Connection timed out: (Connection timed out from ykv (p) to admin, please check ip and port are "
       "correct)\n"},
      {"upload timed out", 1, "p", "Connection timed out",
       "Connection timed out: (Connection timed out from admin to ykv (p), please check ip and port are "
       "correct)\n"},
      {"other error", 1, "p", "scp: weird\n", "scp: weird\n" + check_list},
      {"base rpm note", 2, "p", "x", "x:(base rpm be extracted to /harddisk: in admin)\n"},
      {"unknown direction", 3, "p", "x", "x"},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Junk after the terminator shows that the call goes by the string's end and does not expect a
    // cleared buffer.
    std::vector<char> msg(INST_TRANSFER_MSG_SIZE, 'J');
    memcpy(msg.data(), c.msg.c_str(), c.msg.size() + 1);
    EXPECT_EQ(instcomm_error_message_formating(c.direction, c.peer, "/harddisk:", msg.data()), 0u);
    EXPECT_EQ(std::string(msg.data()), c.expect);
  }
}

TEST_F(ErrMsgTest, TransferMessageStaysInItsBuffer) {
  std::vector<char> msg(INST_TRANSFER_MSG_SIZE + 16, '#');
  msg[0] = 'C';
  memcpy(msg.data(), "Connection refused", 19);
  // Longer than the whole buffer, so the reworded message has to be cut inside the peer's name.
  const std::string long_peer(5000, 'p');
  EXPECT_EQ(instcomm_error_message_formating(1, long_peer.c_str(), "/d", msg.data()), 0u);
  EXPECT_EQ(strlen(msg.data()), 4094u);  // bounded to 4095 bytes
  EXPECT_EQ(msg[4095], '\0');            // the rest of the buffer was cleared
  for (size_t i = INST_TRANSFER_MSG_SIZE; i < msg.size(); ++i) EXPECT_EQ(msg[i], '#');

  std::vector<char> full(INST_TRANSFER_MSG_SIZE + 16, '#');
  // Leaves no room for even one more character, so the note for direction 2 must be dropped
  // without moving the terminator or touching the guard bytes.
  memset(full.data(), 'x', INST_TRANSFER_MSG_SIZE - 1);
  full[INST_TRANSFER_MSG_SIZE - 1] = '\0';
  EXPECT_EQ(instcomm_error_message_formating(2, "p", "/d", full.data()), 0u);
  EXPECT_EQ(strlen(full.data()), INST_TRANSFER_MSG_SIZE - 1u);
  for (size_t i = INST_TRANSFER_MSG_SIZE; i < full.size(); ++i) EXPECT_EQ(full[i], '#');

  const uint64_t invalid = 0x40101278CA100803ull;
  // Eight bytes are enough only because a null directory is refused before msg is read. A call
  // that gets further needs the full INST_TRANSFER_MSG_SIZE.
  char small[8] = "x";
  EXPECT_EQ(instcomm_error_message_formating(0, "p", nullptr, small), invalid);
  EXPECT_EQ(instcomm_error_message_formating(0, "p", "/d", nullptr), invalid);
}

}  // namespace
