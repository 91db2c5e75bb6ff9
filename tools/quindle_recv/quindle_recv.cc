// quindle_recv: the receivers' check program that answers the exerciser
// quindle on one card. Built on the receive library: it checks every series of
// check messages and every file it receives, answers with results, sends its
// own series when asked, fetches files when asked and exits on the done message.
//
//   quindle_recv --card-class 1|2 --storage DIR [--series-count N]
//                [--corrupt TC] [--skip-result TC] [--fail-file NAME]
//
// The card's address and node id come from the platform-local service (see
// platform/include/platform/platform_local.h). Storage location L lives in
// DIR/instsendL/. For a test of the exerciser itself, a receiver can be told to
// go wrong once:
//   --corrupt TC      change one data byte of what case TC carries: of a series
//                     from the lead (1 to 15), of its own series to the lead
//                     (20), or of a received file (100 to 600, 1000)
//   --skip-result TC  send no result for case TC (a data case: no result for
//                     any transaction of it)
//   --fail-file NAME  a directory named NAME in every storage location, so the
//                     file of that name cannot be placed
// Output, one line each: READY, SERIES, OWN, XACT, FETCH, PROBLEM, DONE.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_ctrl_recv.h"
#include "instcomm_pkgdist_data.h"
#include "instcomm_pkgdist_data_recv.h"
#include "pkgdist_tc_msg.h"
#include "platform/mgd_timer.h"
#include "platform/nodeid.h"
#include "platform/platform_local.h"
#include "platform/wheel.h"
#include "tool_util.h"

// After start-up the program is driven by callbacks attached to one event loop, g_loop. OnLeadMsg
// sorts the lead's messages by type: series data goes to LeadSeriesMsg, answers go to OwnAnswer,
// and the start messages set off SendOwnSeries or StartFetching. Pushed files arrive through
// OnXactStart and OnXactDone, fetched ones through OnFetched, and both paths judge a file with
// Verify. The verdicts leave through SendResult. State between callbacks lives in the g_ globals,
// so main must parse the options, create the loop and learn the card's identity before it attaches
// the handlers.
const char pkgdist_tool::kToolName[] = "quindle_recv";

namespace {

using pkgdist_tool::Die;

constexpr uint32_t kCtrlGroup = 0xEFFF0007;
constexpr uint32_t kDataGroup = 0xEFFF0008;
// Location 5 is not used. main walks this list twice, to create the folders and to register them
// with the library, so a location added here gets both.
constexpr uint32_t kLocations[] = {1, 2, 3, 4, 6};

// card_class 0 and an empty storage are refused by Parse, which makes those two flags mandatory.
// The case numbers are signed 64-bit so that -1, meaning no case, can never equal a uint32_t case
// id in a comparison.
struct Options {
  uint32_t card_class = 0;
  std::string storage;
  uint32_t series_count = 8;
  int64_t corrupt = -1;
  int64_t skip_result = -1;
  std::string fail_file;
};

Options g_opt;
wheel *g_loop = nullptr;
// Host byte order; main converts it for printing. Zero here and null in g_my_id both mean "not
// learned yet", which PlAddr and PlNode rely on.
uint32_t g_my_ip = 0;
nodeid *g_my_id = nullptr;

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each line so that a program reading the output through a pipe sees it at once.
void Say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

// --- Results to the lead ---

void ResultSent(uint64_t status, void *ctx) {
  // ctx is the case or transaction number itself, packed into the pointer by SendResult, so there
  // is nothing to dereference or free.
  if (status != 0) {
    Say("PROBLEM result of tc %u not delivered, status=0x%lx", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)),
        status);
  }
}

// tc_id is what the lead is told, case_id is what --skip-result is compared with. They differ for
// pushed files: transaction 302 is reported as 302 but belongs to case 300, so skipping 300
// silences 301 and 302 alike.
void SendResult(uint32_t type, uint32_t tc_id, uint64_t status, uint32_t msg_class, uint32_t case_id) {
  if (g_opt.skip_result >= 0 && static_cast<uint32_t>(g_opt.skip_result) == case_id) {
    Say("SKIP result tc=%u type=%u (told to)", tc_id, type);
    return;
  }
  uint8_t msg[PKGDIST_TC_MSG_HEAD];
  pkgdist_tc_msg head{};
  head.tc_id = tc_id;
  head.type = type;
  head.status = status;
  head.msg_class = msg_class;
  pkgdist_tc_msg_build(msg, sizeof msg, &head);
  const uint64_t st = instcomm_pkgdist_ctrl_send_lead_msg(msg, sizeof msg, msg_class, g_loop, ResultSent,
                                                          reinterpret_cast<void *>(uintptr_t{tc_id}));
  if (st != 0) Say("PROBLEM result of tc %u refused, status=0x%lx", tc_id, st);
}

// --- Series from the lead ---

struct Series {
  // A count of 0 marks an entry that has had no message yet. rcvd counts distinct indexes only,
  // while bad counts each message with a problem, duplicates included, so bad can exceed count.
  uint32_t count = 0;
  uint32_t msg_class = 0;
  std::vector<uint8_t> seen;
  uint32_t rcvd = 0;
  uint32_t bad = 0;
};
// Open series by case number. An entry goes away once its result is sent, so the same case can be
// run again.
std::map<uint32_t, Series> g_series;
bool g_corrupted_series = false;

// Tells whether a message with this card_class should have come to this card at all. Unicast
// messages must carry 0; otherwise 1 and 2 must match the card's own class, and 3 and 4 are
// accepted on either.
bool CardClassReachesMe(uint32_t card_class, bool unicast) {
  if (unicast) return card_class == 0;
  switch (card_class) {
    case 1:
    case 2:
      return card_class == g_opt.card_class;
    case 3:
    case 4:
      return true;
    default:
      return false;
  }
}

// Checks one message and, when it completes the series, sends the result. The message is taken by
// value because the --corrupt option alters it. Flaws are collected rather than ending the check,
// so a bad message still counts as received and the series can finish with an error result.
void LeadSeriesMsg(std::vector<uint8_t> msg, const pkgdist_tc_msg &m, uint32_t msg_class) {
  const bool unicast = m.tc_id >= 13 && m.tc_id <= 15;
  // The head was already read into m, so flipping a data byte leaves the head checks alone and
  // lets the fill check below find the damage.
  if (g_opt.corrupt == m.tc_id && !g_corrupted_series && m.data_len > 0 && msg.size() > PKGDIST_TC_MSG_HEAD) {
    msg[PKGDIST_TC_MSG_DATA_OFFSET] ^= 0xFF;
    g_corrupted_series = true;
    Say("CORRUPT tc=%u msg=%u first data byte (told to)", m.tc_id, m.index);
  }
  std::vector<std::string> problems;
  // Must come before the series is looked up: count sizes the seen flags, and a count of 0 would
  // look like a series that has not begun.
  if (m.count == 0 || m.count > PKGDIST_TC_MSG_MAX_COUNT) {
    Say("PROBLEM tc=%u msg=%u count %u out of range, dropped", m.tc_id, m.index, m.count);
    return;
  }
  Series &s = g_series[m.tc_id];
  // The first message to arrive, whatever its index, fixes the count and class for the series.
  if (s.count == 0) {
    s.count = m.count;
    s.msg_class = msg_class;
    s.seen.assign(m.count, 0);
  }
  if (m.total_len != msg.size())
    problems.push_back("total_len " + std::to_string(m.total_len) + " of " + std::to_string(msg.size()) + " bytes");
  if (m.msg_class != msg_class)
    problems.push_back("msg_class " + std::to_string(m.msg_class) + " on handler " + std::to_string(msg_class));
  if (m.data_len != msg.size() - PKGDIST_TC_MSG_HEAD) problems.push_back("data_len " + std::to_string(m.data_len));
  if (m.count != s.count)
    problems.push_back("count " + std::to_string(m.count) + " in a series of " + std::to_string(s.count));
  // fill is the low byte of the index: message 258 must carry fill 2.
  if (m.fill != static_cast<uint8_t>(m.index)) problems.push_back("fill " + std::to_string(m.fill));
  if (!CardClassReachesMe(m.card_class, unicast)) problems.push_back("card_class " + std::to_string(m.card_class));
  // The bound is s.count, not m.count, because seen was sized from the first message and a later
  // one may claim a larger count. Only a first arrival raises rcvd, so a duplicate cannot stand in
  // for a missing message.
  if (m.index >= s.count) {
    problems.push_back("index beyond the series");
  } else if (s.seen[m.index] != 0) {
    problems.push_back("duplicate");
  } else {
    s.seen[m.index] = 1;
    s.rcvd++;
  }
  uint8_t value = 0;
  // A negative position means that no data byte differs from the fill.
  const int64_t pos = pkgdist_tc_msg_bad_byte(msg.data(), msg.size(), m.fill, &value);
  if (pos >= 0) problems.push_back("data byte " + std::to_string(pos) + " is " + std::to_string(value));
  if (!problems.empty()) {
    s.bad++;
    std::string all;
    for (const auto &p : problems) all += (all.empty() ? "" : "; ") + p;
    Say("PROBLEM tc=%u msg=%u %s", m.tc_id, m.index, all.c_str());
  }
  // No result goes out while an index is missing; the series just stays open.
  if (s.rcvd != s.count) return;
  const uint64_t status = s.bad == 0 ? 0 : PKGDIST_ERR_BAD_MSG;
  Say("SERIES tc=%u class=%u count=%u bad=%u", m.tc_id, s.msg_class, s.count, s.bad);
  SendResult(PKGDIST_TC_MSG_CTRL_RESULT, m.tc_id, status, s.msg_class, m.tc_id);
  // s refers into the map and is dangling after this line, so the erase has to come last.
  g_series.erase(m.tc_id);
}

// --- The receiver's own series (case 20) ---

struct Own {
  // Guards against a repeated start message. The arrays below are indexed directly by message
  // class, of which only 2 and 3 are sent.
  bool started = false;
  uint64_t answer[4] = {};  // by class
  bool answered[4] = {};
  uint32_t send_failures = 0;
} g_own;

void OwnSent(uint64_t status, void *) {
  if (status != 0) {
    // Failures counted before the class 3 answer arrives turn the result of case 20 bad in
    // OwnAnswer.
    g_own.send_failures++;
    Say("PROBLEM own series message not delivered, status=0x%lx", status);
  }
}

// Sends all messages of one class without waiting in between. A refused message is counted and the
// rest still go out.
void SendOwnSeries(uint32_t msg_class) {
  const uint32_t n = g_opt.series_count;
  for (uint32_t i = 0; i < n; ++i) {
    // Each message has a different length. With the default 8 messages, class 2 runs from 100 to
    // 450 bytes and class 3 from 2000 to 9000.
    const uint32_t len = msg_class == 2 ? 100 + 50 * i : 2000 + 1000 * i;
    std::vector<uint8_t> msg(len);
    pkgdist_tc_msg head{};
    head.tc_id = 20;
    head.type = PKGDIST_TC_MSG_DATA;
    head.msg_class = msg_class;
    head.fill = static_cast<uint8_t>(i);
    head.index = i;
    head.count = n;
    pkgdist_tc_msg_build(msg.data(), len, &head);
    // Done after the build, so the head still describes the unaltered data and the changed byte no
    // longer matches the fill. It touches message 1 of class 2, so it takes a series of at least
    // two.
    if (g_opt.corrupt == 20 && msg_class == 2 && i == 1) {
      msg[PKGDIST_TC_MSG_DATA_OFFSET + 5] ^= 0x5A;
      Say("CORRUPT tc=20 class=2 msg=1 data byte 5 (told to)");
    }
    const uint64_t st = instcomm_pkgdist_ctrl_send_lead_msg(msg.data(), len, msg_class, g_loop, OwnSent, nullptr);
    if (st != 0) {
      g_own.send_failures++;
      Say("PROBLEM own series message %u refused, status=0x%lx", i, st);
    }
  }
  Say("OWN series class=%u count=%u sent", msg_class, n);
}

// Drives case 20 forward: the answer to class 2 starts the class 3 series, and the answer to class
// 3 sends the final result. Repeated answers are dropped, since a second class 2 answer would send
// the class 3 series again.
void OwnAnswer(const pkgdist_tc_msg &m, uint32_t msg_class) {
  if (m.tc_id != 20 || msg_class > 3 || g_own.answered[msg_class]) return;
  g_own.answered[msg_class] = true;
  g_own.answer[msg_class] = m.status;
  Say("OWN answer class=%u status=0x%lx", msg_class, m.status);
  // One series after the other: the lead keeps a series by case and node only.
  if (msg_class == 2) {
    SendOwnSeries(3);
    return;
  }
  // Good only when the lead accepted both series and no send was refused or reported undelivered
  // so far.
  const bool good = g_own.answer[2] == 0 && g_own.answer[3] == 0 && g_own.send_failures == 0;
  SendResult(PKGDIST_TC_MSG_CTRL_RESULT, 20, good ? 0 : PKGDIST_ERR_BAD_MSG, 2, 20);
}

// --- Files ---

std::string LocDir(uint32_t loc) { return g_opt.storage + "/instsend" + std::to_string(loc); }
std::string PathOf(const std::string &name, uint32_t loc) { return LocDir(loc) + "/" + name; }

// The target a link numbered n must have: a 16-character prefix, then n blocks of 16 equal digits.
// For n = 2 that is the prefix, sixteen '0' and sixteen '1', 48 characters in all. Digits start
// over at '0' after ten blocks.
std::string LinkTarget(uint32_t n) {
  std::string t = "symlink-content-";
  for (uint32_t d = 0; d < n; ++d) t.append(16, static_cast<char>('0' + d % 10));
  return t;
}

void CorruptFile(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  uint8_t b = 0;
  // Offset 20 is the first byte after the file's header, so Verify reports a fill difference, not
  // a header problem. A file with no data yields no byte here and stays as it is.
  if (fd >= 0 && pread(fd, &b, 1, 20) == 1) {
    b ^= 0xFF;
    if (pwrite(fd, &b, 1, 20) == 1) Say("CORRUPT file %s byte 20 (told to)", path.c_str());
  }
  if (fd >= 0) close(fd);
}

// Checks a received check file or link; empty when it is right.
std::string Verify(const std::string &name, uint32_t loc) {
  // The name decides the check: tc<id>_symlink<n> is compared with LinkTarget, tc<id>_file<n> with
  // its own header.
  const std::string path = PathOf(name, loc);
  unsigned id = 0, num = 0;
  if (sscanf(name.c_str(), "tc%u_symlink%u", &id, &num) == 2) {
    char buf[512];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return "readlink: " + std::string(strerror(errno));
    // readlink does not terminate the buffer, so the string is built from the returned length.
    if (std::string(buf, static_cast<size_t>(n)) != LinkTarget(num)) return "link target differs";
    return {};
  }
  if (sscanf(name.c_str(), "tc%u_file%u", &id, &num) != 2) return "not a check file name";
  struct stat st {};
  // lstat does not follow links, so a link standing where a file belongs is caught by the next
  // test.
  if (lstat(path.c_str(), &st) != 0) return "stat: " + std::string(strerror(errno));
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open: " + std::string(strerror(errno));
  std::string problem;
  // Header fields used here, in the machine's byte order: file size at 0, case id at 4, fill byte
  // at 12, data length at 16. The data starts at 20.
  uint8_t head[20];
  if (read(fd, head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
    problem = "shorter than its header";
  } else {
    uint32_t size, case_id, data_len;
    memcpy(&size, head, 4);
    memcpy(&case_id, head + 4, 4);
    memcpy(&data_len, head + 16, 4);
    const uint8_t fill = head[12];
    // The order matters: 20 bytes were read, so once size equals the real file size it is at least
    // 20 and size - 20 cannot wrap. A 1020-byte file must state size 1020 and data length 1000.
    if (size != static_cast<uint64_t>(st.st_size)) {
      problem = "header size " + std::to_string(size) + " of " + std::to_string(st.st_size) + " bytes";
    } else if (data_len != size - 20) {
      problem = "data length " + std::to_string(data_len);
    } else if (case_id != id) {
      problem = "header case " + std::to_string(case_id);
    } else {
      // Self-consistency only: a file may carry another's content after a replace.
      std::vector<uint8_t> buf(1 << 16);
      // File offset of the start of the current block, which turns a buffer position into a file
      // position: index 3 of a second block after a full first one is byte 20 + 65536 + 3 = 65559.
      uint64_t off = 20;
      for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
          problem = "read: " + std::string(strerror(errno));
          break;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[static_cast<size_t>(i)] != fill) {
            problem = "byte " + std::to_string(off + static_cast<uint64_t>(i)) + " differs from the fill";
            break;
          }
        }
        // The break inside the byte loop leaves only that loop; this one stops the reading.
        if (!problem.empty()) break;
        off += static_cast<uint64_t>(n);
      }
    }
  }
  close(fd);
  return problem;
}

// --- Transactions the lead pushes ---

struct Xact {
  // Remembered from start to done, because OnXactDone is given only the transaction id.
  uint32_t loc = 0;
  std::vector<std::string> files;
};
std::map<uint32_t, Xact> g_xacts;
bool g_corrupted_file = false;

void OnXactStart(uint64_t, char **files, uint32_t cnt, uint32_t, uint32_t loc, uint32_t xact_id, void *) {
  Xact &x = g_xacts[xact_id];
  x.loc = loc;
  // Copies the names into strings, so nothing here depends on the library's array afterwards. A
  // second start with the same id replaces the list.
  x.files.assign(files, files + cnt);
}

void OnFile(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact_id, void *) {
  // Only reports. The result for the lead is worked out per transaction in OnXactDone.
  if (status != 0) Say("FILE xact=%u name=%s status=0x%lx", xact_id, name, status);
}

void OnXactDone(uint64_t status, uint32_t xact_id, void *) {
  // Integer division drops the last two digits: transaction 302 belongs to case 300.
  const uint32_t case_id = xact_id / 100 * 100;
  // Copied out so that the entry can be erased before the slow file checks. An id without a
  // recorded start yields an empty list.
  Xact x = g_xacts[xact_id];
  g_xacts.erase(xact_id);
  uint64_t result = 0;
  std::string problems;
  if (status == 0) {
    for (const auto &f : x.files) {
      // Damages just one file in the whole run: the first one checked for the chosen case. It must
      // happen before Verify so that the damage is found.
      if (g_opt.corrupt == case_id && !g_corrupted_file) {
        CorruptFile(PathOf(f, x.loc));
        g_corrupted_file = true;
      }
      const std::string p = Verify(f, x.loc);
      if (!p.empty()) problems += (problems.empty() ? "" : "; ") + f + ": " + p;
    }
    if (!problems.empty()) result = PKGDIST_ERR_FILE_IO;
  } else if (PKGDIST_STATUS_IS(status, PKGDIST_N_CANCELLED) || PKGDIST_STATUS_IS(status, PKGDIST_N_DELETED)) {
    // Ended by the lead's own cancel or delete: nothing to check.
    result = 0;
  } else {
    // The library's own failure status is passed on to the lead unchanged, and the files are not
    // looked at.
    result = status;
  }
  Say("XACT id=%u status=0x%lx files=%zu result=0x%lx%s%s", xact_id, status, x.files.size(), result,
      problems.empty() ? "" : " ", problems.c_str());
  SendResult(PKGDIST_TC_MSG_DATA_RESULT, xact_id, result, 2, case_id);
}

// --- Files this receiver fetches (case 1000) ---

struct Fetch {
  std::string name;
  uint32_t loc;
  bool counted;  // part of the case's result
};
// The library holds pointers to these elements as callback context, so the vector must not grow or
// shrink once the first fetch has been requested.
std::vector<Fetch> g_fetches;
// Counted files still to be reported by OnFetched; the one that brings it to zero sends the
// result.
uint32_t g_fetch_left = 0;
uint32_t g_fetch_bad = 0;

// Handles the outcome of one fetch. A failed status already counts as a problem, so Verify runs
// only on files that were received.
void OnFetched(uint64_t status, const char *name, uint32_t, uint32_t loc, uint32_t xact_id, void *ctx) {
  const auto *f = static_cast<const Fetch *>(ctx);
  std::string problem;
  if (status != 0) {
    problem = "not received";
  } else {
    if (f->counted && g_opt.corrupt == 1000 && !g_corrupted_file) {
      CorruptFile(PathOf(name, loc));
      g_corrupted_file = true;
    }
    problem = Verify(name, loc);
  }
  Say("FETCH xact=%u name=%s status=0x%lx%s%s", xact_id, name, status, problem.empty() ? "" : " ", problem.c_str());
  // The withdrawn file gets its output line but must not touch the counters, which cover the ten
  // counted files only.
  if (!f->counted) return;
  if (!problem.empty()) g_fetch_bad++;
  if (--g_fetch_left == 0) {
    SendResult(PKGDIST_TC_MSG_DATA_RESULT_EXACT, 1000, g_fetch_bad == 0 ? 0 : PKGDIST_ERR_FILE_IO, 2, 1000);
  }
}

void StartFetching() {
  // The filled list doubles as the "already started" mark, so a repeated start message does
  // nothing.
  if (!g_fetches.empty()) return;
  // Eight files of the case in locations 1,1,2,2,3,3,4,4, the two of its
  // group 1200, and tc1100_file1, withdrawn as soon as it is asked for.
  for (uint32_t k = 0; k < 8; ++k) {
    // For k = 5 this gives tc1005_file6 in location 1 + 5 / 2 = 3.
    g_fetches.push_back({"tc" + std::to_string(1000 + k) + "_file" + std::to_string(k + 1), 1 + k / 2, true});
  }
  g_fetches.push_back({"tc1200_file1", 1, true});
  g_fetches.push_back({"tc1200_file2", 1, true});
  g_fetches.push_back({"tc1100_file1", 1, false});
  // Must equal the number of entries marked counted, 8 + 2, and be set before the first request so
  // that a callback finds it ready.
  g_fetch_left = 10;
  // Iterates by reference because the element's address is handed out as context; a loop copy
  // would be gone by the time OnFetched runs.
  for (const Fetch &f : g_fetches) {
    const uint32_t xact = instcomm_pkgdist_get_receive_xact_id();
    const uint64_t st =
        instcomm_pkgdist_get_file(f.name.c_str(), 3, f.loc, 3, xact, g_loop, OnFetched, const_cast<Fetch *>(&f));
    if (st != 0) Say("PROBLEM fetch of %s refused, status=0x%lx", f.name.c_str(), st);
    if (!f.counted) {
      // The withdrawal names the same transaction id that the request was made with, so each fetch
      // needs an id of its own.
      const uint64_t cst = instcomm_pkgdist_get_file_cancel(xact);
      Say("FETCH withdraw name=%s status=0x%lx", f.name.c_str(), cst);
    }
  }
}

// --- Messages from the lead ---

void OnLeadMsg(void *data, size_t size, void *ctx) {
  // The class comes from the handler the message arrived on, set in main, not from the message.
  // That independence lets LeadSeriesMsg check the class stated in the head.
  const auto msg_class = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  pkgdist_tc_msg m;
  if (pkgdist_tc_msg_read_head(data, size, &m) != 0) {
    Say("PROBLEM message of %zu bytes is shorter than its head", size);
    return;
  }
  const auto *b = static_cast<const uint8_t *>(data);
  switch (m.type) {
    case PKGDIST_TC_MSG_DATA:
      LeadSeriesMsg(std::vector<uint8_t>(b, b + size), m, msg_class);
      break;
    case PKGDIST_TC_MSG_RESULT:
      OwnAnswer(m, msg_class);
      break;
    case PKGDIST_TC_MSG_START_UC:
      if (!g_own.started) {
        g_own.started = true;
        SendOwnSeries(2);
      }
      break;
    case PKGDIST_TC_MSG_START_DATA:
      StartFetching();
      break;
    case PKGDIST_TC_MSG_DONE:
      Say("DONE");
      // Ends the final wheel_block in main.
      wheel_exit_from_block(g_loop, 0);
      break;
    default:
      break;
  }
}

// --- Start-up ---

bool g_pl_failed = false;

// Says hello, then registers for the address and the node id. The chain stops at the first
// failure, which ends the wait at once.
void PlConnect(platform_local_handle *h, int status, void *) {
  platform_local_hello hello{};
  char name[] = "quindle_recv";
  platform_local_hello_set_client_name(&hello, name);
  platform_local_reg_req req{};
  if (status != 0 || platform_local_client_hi(h, &hello) != 0 ||
      platform_local_register_for_my_ip_address(h, &req, 0) != 0 ||
      platform_local_register_for_my_nodeid(h, &req, 0) != 0) {
    g_pl_failed = true;
    wheel_exit_from_block(g_loop, 0);
  }
}
void PlReg(platform_local_handle *, int status, void *) {
  if (status != 0) {
    g_pl_failed = true;
    wheel_exit_from_block(g_loop, 0);
  }
}
void PlAddr(platform_local_handle *, const platform_local_ip_addr *rec, void *) {
  g_my_ip = rec->addr;
  // The address and the node id may come in either order; whichever arrives second ends the wait.
  if (g_my_id != nullptr) wheel_exit_from_block(g_loop, 0);
}
void PlNode(platform_local_handle *, const nodeid *rec, void *) {
  // Created once and kept for the rest of the run, since main hands it to the library. Later
  // records do not replace it.
  if (g_my_id == nullptr) nodeid_create0(rec, &g_my_id);
  if (g_my_ip != 0) wheel_exit_from_block(g_loop, 0);
}
// Does not set g_pl_failed: LearnOwnIdentity recognises a timeout by the address or node id still
// being absent.
void PlDeadline(mgd_timer_tree *tree, void *) {
  while (mgd_timer_leaf *leaf = mgd_timer_tree_first_expired(tree)) {
    mgd_timer_leaf_stop(leaf);
    wheel_exit_from_block(g_loop, 0);
  }
}

// Runs g_loop for a while to turn the callback-based service into a plain blocking call. The
// callbacks are set before connecting so that no event is missed, and everything made here except
// g_my_id is released before returning.
void LearnOwnIdentity() {
  platform_local_handle *h = nullptr;
  if (platform_local_handle_create(&h, g_loop, nullptr) != 0) Die("platform local handle create failed");
  platform_local_set_connect_cb(h, PlConnect);
  platform_local_set_ip_addr_reg_cb(h, PlReg);
  platform_local_set_nodeid_reg_cb(h, PlReg);
  platform_local_set_ip_addr_cb(h, PlAddr);
  platform_local_set_nodeid_cb(h, PlNode);
  if (platform_local_connect(h, 0) != 0) Die("platform local connect failed");
  mgd_timer_tree *tree = mgd_timer_tree_new(0, 0);
  mgd_timer_leaf *leaf = tree != nullptr ? mgd_timer_leaf_new(tree, nullptr, 0, nullptr) : nullptr;
  if (leaf == nullptr || wheel_attach_tree_timer(g_loop, tree, PlDeadline, WHEEL_PRIO_LOW, nullptr, 0, 0) != 0 ||
      mgd_timer_leaf_start(leaf, {30, 0}) != 0) {
    Die("start-up timer failed");
  }
  wheel_block(g_loop);
  // Clears the PlDeadline handler before the timer tree is freed, because main runs the same loop
  // again later.
  wheel_attach_tree_timer(g_loop, tree, nullptr, 0, nullptr, 0, 0);
  mgd_timer_leaf_free(leaf);
  mgd_timer_tree_free(tree);
  platform_local_handle_destroy(h);
  // One test for every way the wait can end badly: a failed connect or registration, or a deadline
  // passed with something still missing.
  if (g_pl_failed || g_my_ip == 0 || g_my_id == nullptr) {
    Die("the platform-local service gave no address or no node id (PLATFORM_LOCAL_IFACE, PLATFORM_NODE_ID)");
  }
}

void MakeDir(const std::string &dir) {
  // An existing folder is fine, so a storage folder can be reused between runs. Parent folders are
  // not created.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + dir + ": " + strerror(errno));
}

Options Parse(int argc, char **argv) {
  Options o;
  for (pkgdist_tool::Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (a == "--card-class") {
      o.card_class = args.U32();
    } else if (a == "--storage") {
      o.storage = args.Value();
    } else if (a == "--series-count") {
      o.series_count = args.U32();
    } else if (a == "--corrupt") {
      o.corrupt = std::stol(args.Value());
    } else if (a == "--skip-result") {
      o.skip_result = std::stol(args.Value());
    } else if (a == "--fail-file") {
      o.fail_file = args.Value();
    } else {
      Die("unknown argument " + a +
          " (usage: quindle_recv --card-class 1|2 --storage DIR [--series-count N] [--corrupt TC] "
          "[--skip-result TC] [--fail-file NAME])");
    }
  }
  // Checked after all flags are read, so their order on the command line does not matter.
  if (o.card_class != 1 && o.card_class != 2) Die("--card-class must be 1 (route processor) or 2 (line card)");
  if (o.storage.empty() || o.storage[0] != '/') Die("--storage wants an absolute folder");
  // An empty series would never be answered and case 20 would stall. Up to 200, the index also
  // fits the fill byte without wrapping.
  if (o.series_count < 1 || o.series_count > 200) Die("--series-count must be 1 to 200");
  // The name is appended to each location folder, so a slash could lead out of it.
  if (o.fail_file.find('/') != std::string::npos) Die("--fail-file takes a plain name");
  return o;
}

}  // namespace

// The order of the steps counts: the control receiver needs the address from LearnOwnIdentity, and
// the folders are made before they are registered as repositories.
int main(int argc, char **argv) {
  g_opt = Parse(argc, argv);
  g_loop = wheel_create("quindle-recv", 0);
  if (g_loop == nullptr) Die("wheel_create failed");
  LearnOwnIdentity();

  MakeDir(g_opt.storage);
  for (uint32_t loc : kLocations) {
    MakeDir(LocDir(loc));
    // A directory already holding the name is what keeps the file from being placed there.
    if (!g_opt.fail_file.empty()) MakeDir(PathOf(g_opt.fail_file, loc));
  }

  uint64_t st = instcomm_pkgdist_ctrl_recv_init(kCtrlGroup, 5005, 5006, 5007, g_opt.card_class, g_my_ip, g_loop);
  if (st != 0) Die("control receive init failed, status=" + std::to_string(st));
  instcomm_pkgdist_ctrl_recv_set_nodeid(g_my_id);
  for (uint32_t c : {2u, 3u}) {
    // One handler for both classes; the class travels as the context pointer and is unpacked in
    // OnLeadMsg.
    st = instcomm_pkgdist_ctrl_mc_hdlr_attach(g_loop, c, OnLeadMsg, reinterpret_cast<void *>(uintptr_t{c}));
    if (st != 0) Die("handler attach failed, status=" + std::to_string(st));
  }
  st = instcomm_pkgdist_data_recv_init(kDataGroup, 5008, 5009);
  if (st != 0) Die("data receive init failed, status=" + std::to_string(st));
  for (uint32_t loc : kLocations) {
    st = instcomm_pkgdist_set_recv_repository((LocDir(loc) + "/").c_str(), loc, 0);
    if (st != 0) Die("storage location " + std::to_string(loc) + " refused");
  }
  if (instcomm_pkgdist_data_file_xact_start_hdlr_attach(g_loop, OnXactStart, nullptr) != 0 ||
      instcomm_pkgdist_data_file_hdlr_attach(g_loop, OnFile, nullptr) != 0 ||
      instcomm_pkgdist_data_file_xact_done_hdlr_attach(g_loop, OnXactDone, nullptr) != 0) {
    Die("data handler attach failed");
  }
  in_addr a{htonl(g_my_ip)};
  char id[32];
  nodeid_to_str_external(g_my_id, id, sizeof id);
  // Printed only after every handler is attached, so whoever waits for this line can start the
  // lead without losing messages.
  Say("READY addr=%s node=%s class=%s pid=%d", inet_ntoa(a), id, g_opt.card_class == 1 ? "RP" : "LC",
      static_cast<int>(getpid()));

  const int rc = wheel_block(g_loop);
  // The done message ends the run; the library's threads are not stopped, so
  // leave without running the process's destructors under them.
  fflush(stdout);
  // _exit does not flush stdio, hence the flush above. The exit code reflects only how the loop
  // ended; PROBLEM lines do not change it.
  _exit(rc == 0 ? 0 : 1);
}
