// Unit-check framework: folders of cases with fixtures, run in creation order.
#include "platform/tkit.h"

#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One type serves as folder and as case, told apart by is_folder. Only a case has a body and a
// folder pointer, only a folder has cases, and both can carry fixtures.
struct tkit_item {
  struct Fixture {
    tkit_fn setup;
    tkit_fn teardown;
  };
  bool is_folder = false;
  std::string name;
  std::string description;
  tkit_fn body = nullptr;
  bool enabled = true;
  tkit_item* folder = nullptr;
  std::vector<Fixture> fixtures;
  std::vector<tkit_item*> cases;  // of a folder, in creation order
};

// Callers and the other lists hold raw pointers to items. Those stay valid while the vectors grow
// because each item has its own allocation, and they end with the tkit.
struct tkit {
  std::vector<std::unique_ptr<tkit_item>> items;  // owns folders and cases
  std::vector<tkit_item*> folders;
};

namespace {

std::string vformat(const char* format, va_list ap) {
  // vsnprintf uses up the va_list it is given, so the measuring pass works on a copy and the
  // second pass on the original.
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One extra byte takes the terminator that vsnprintf writes; the resize below drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A message as one report line: inner line breaks become blanks, the final one goes.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void emit(const std::string& line) {
  fputs(line.c_str(), stdout);
  // The abort handler bypasses stdio, so without this flush its lines could appear ahead of
  // earlier ones or buffered lines could be lost.
  fflush(stdout);
}

// What the SIGABRT handler writes: the running case's FAIL line and the
// closing line as they would read if the case failed now. Kept ready in one of
// two buffers, so the handler never formats and never reads a half-written one.
struct AbortText {
  // A text of more than 2047 characters is cut by snprintf but still terminated.
  char text[2][2048];
  std::atomic<int> ready{-1};  // buffer the handler may write, or -1
  int next = 0;
};
AbortText g_abort;

void abort_handler(int) {
  const int i = g_abort.ready.load();
  if (i < 0) return;
  const char* t = g_abort.text[i];
  size_t len = strlen(t);
  // write may take only part of the text, so the rest is retried from where it stopped; an error
  // or zero ends the attempt.
  while (len > 0) {
    const ssize_t n = write(STDOUT_FILENO, t, len);
    if (n <= 0) break;
    t += n;
    len -= static_cast<size_t>(n);
  }
  // Returning lets abort() end the process with the default action.
}

// Fills the buffer the handler is not using and publishes it only when complete. The first call
// writes buffer 0 and sets ready to 0, the second writes buffer 1 while ready still points at 0.
// Two writers at once would break this, so calls are made with the run's mutex held.
void set_abort_text(const std::string& text) {
  const int i = g_abort.next;
  g_abort.next ^= 1;
  snprintf(g_abort.text[i], sizeof g_abort.text[i], "%s", text.c_str());
  g_abort.ready.store(i);
}

void clear_abort_text() { g_abort.ready.store(-1); }

// State of the run in progress, shared by the API calls of the bodies.
struct Run {
  std::mutex mu;
  std::map<std::string, int> vars;
  // Empty outside a run, which is how tkit_check_ knows there is nothing to charge a failure to.
  std::string label;  // "FOLDER/CASE", or "FOLDER" during folder fixtures
  bool in_case = false;
  bool failed = false;  // of the running case or folder fixture
  bool pass_marked = false;
  std::string first_failure;
  void* cookie = nullptr;
  unsigned passed = 0;
  unsigned failed_count = 0;
  unsigned not_run_after = 0;  // cases still to come, for the abort text
  std::string abort_label;     // case reported if the process aborts now

  // Called with mu held after any change to the fields it prints, since the handler sees only the
  // text prepared here.
  void refresh_abort_text() {
    if (abort_label.empty()) {
      clear_abort_text();
      return;
    }
    std::string text = "FAIL " + abort_label + ": aborted";
    if (!first_failure.empty()) text += " after: " + first_failure;
    text += "\n";
    if (not_run_after > 0) text += std::to_string(not_run_after) + " not run\n";
    // The aborting case is not in failed_count yet, hence the + 1. With 3 passed, 1 failed and 2
    // to come, the text ends in "2 not run" and "3 passed, 2 failed".
    text += std::to_string(passed) + " passed, " + std::to_string(failed_count + 1) + " failed\n";
    set_abort_text(text);
  }
};

Run& run_state() {
  // Never deleted, so a check made while static objects are being destroyed still finds valid
  // state.
  static Run* r = new Run;
  return *r;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool valid_var_name(const std::string& name) {
  // The casts are needed because the character functions are undefined for negative char values,
  // which bytes above 127 can be.
  if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

bool parse_int(const std::string& text, int& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix, so "0x10" gives 16 and "010" gives 8. Trailing
  // characters, as in "7x", and values beyond int, such as 2147483648, are refused and leave out
  // unchanged.
  const long long v = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

void usage(const char* prog) {
  fprintf(stderr,
          "usage: %s [NAME=VALUE ...] [PATTERN ...] [-l|--list] [-h|--help]\n"
          "  NAME=VALUE  integer variable of the run (decimal or 0x hexadecimal)\n"
          "  PATTERN     run only the cases whose name, folder or FOLDER/CASE matches\n"
          "  -l, --list  list the folders and cases\n",
          prog != nullptr ? prog : "prog");
}

bool matches(const std::vector<std::string>& patterns, const tkit_item& c, bool by_folder) {
  const std::string full = c.folder->name + "/" + c.name;
  for (const auto& p : patterns) {
    // With flags 0 a '*' also matches '/', so "net*" matches the full name "net/send".
    if (fnmatch(p.c_str(), c.name.c_str(), 0) == 0 || fnmatch(p.c_str(), full.c_str(), 0) == 0) return true;
    if (by_folder && fnmatch(p.c_str(), c.folder->name.c_str(), 0) == 0) return true;
  }
  return false;
}

// Runs the set-ups in order up to the first failure, then the tear-downs of
// every set-up that ran, in reverse; `middle` runs between when nothing failed.
template <class Middle>
void with_fixtures(const tkit_item& item, Middle&& middle, size_t& ran) {
  Run& r = run_state();
  ran = 0;
  for (const auto& fx : item.fixtures) {
    // Counted before the call, so a fixture whose set-up fails still gets its tear-down.
    ++ran;
    // No lock may be held here or around middle: the bodies call API functions that take the same
    // non-recursive mutex.
    if (fx.setup != nullptr) fx.setup();
    std::lock_guard lock(r.mu);
    if (r.failed) break;
  }
  bool ok;
  {
    std::lock_guard lock(r.mu);
    ok = !r.failed;
  }
  if (ok) middle();
}

// Separate from with_fixtures so the caller can look at the set-up result first. If the second of
// three set-ups failed, ran is 2 and tear-downs 2 and 1 run.
void run_teardowns(const tkit_item& item, size_t ran) {
  for (size_t i = ran; i > 0; --i) {
    const auto& fx = item.fixtures[i - 1];
    if (fx.teardown != nullptr) fx.teardown();
  }
}

}  // namespace

extern "C" int tkit_create(tkit** handle) {
  if (handle == nullptr) return EINVAL;
  try {
    *handle = new tkit;
  } catch (const std::bad_alloc&) {
    // Turned into an error code because an exception must not leave a function with C linkage.
    return ENOMEM;
  }
  return 0;
}

extern "C" tkit_item* tkit_create_test_folder(tkit* handle, uint32_t flags, const char* name, const char* description) {
  if (handle == nullptr || flags != 0 || name == nullptr || *name == '\0') return nullptr;
  for (const tkit_item* f : handle->folders) {
    // Folder names are unique within a handle, so FOLDER/CASE names one case.
    if (f->name == name) return nullptr;
  }
  try {
    auto item = std::make_unique<tkit_item>();
    item->is_folder = true;
    item->name = name;
    item->description = description != nullptr ? description : "";
    tkit_item* raw = item.get();
    handle->folders.push_back(raw);
    handle->items.push_back(std::move(item));
    return raw;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" tkit_item* tkit_create_test_case(tkit* handle, tkit_item* folder, const char* name, const char* description,
                                            tkit_fn body, int enabled) {
  if (handle == nullptr || folder == nullptr || !folder->is_folder || name == nullptr || *name == '\0' ||
      body == nullptr) {
    return nullptr;
  }
  for (const tkit_item* c : folder->cases) {
    // Uniqueness is per folder; two folders may each have a case of the same name.
    if (c->name == name) return nullptr;
  }
  try {
    auto item = std::make_unique<tkit_item>();
    item->name = name;
    item->description = description != nullptr ? description : "";
    item->body = body;
    item->enabled = enabled != 0;
    item->folder = folder;
    tkit_item* raw = item.get();
    folder->cases.push_back(raw);
    handle->items.push_back(std::move(item));
    return raw;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Works for folders and cases alike. Either function may be null, but not both, and the order of
// the calls is the order of the set-ups.
extern "C" int tkit_add_fixture(tkit_item* item, tkit_fn setup, tkit_fn teardown) {
  if (item == nullptr || (setup == nullptr && teardown == nullptr)) return EINVAL;
  try {
    item->fixtures.push_back({setup, teardown});
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

extern "C" void tkit_destroy(tkit** handle) {
  if (handle == nullptr) return;
  delete *handle;
  *handle = nullptr;
}

// Returns 0 when everything passed, 1 when a case or a folder fixture failed, and 2 when the
// arguments are unusable. The state is shared by the whole process, so only one run can be in
// progress at a time.
extern "C" int tkit_run(int argc, char** argv, tkit* handle) {
  if (handle == nullptr) return 2;
  Run& r = run_state();
  std::map<std::string, int> vars;
  std::vector<std::string> patterns;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      usage(argv[0]);
      return 0;
    }
    if (word == "-l" || word == "--list") {
      list = true;
      continue;
    }
    const size_t eq = word.find('=');
    // Tested before the dash, so "-x=1" is reported as a bad assignment and not as an unknown
    // option.
    if (eq != std::string::npos) {
      const std::string name = word.substr(0, eq);
      int value = 0;
      if (!valid_var_name(name) || !parse_int(word.substr(eq + 1), value)) {
        fprintf(stderr, "tkit: '%s' is not NAME=INTEGER\n", word.c_str());
        usage(argv[0]);
        return 2;
      }
      // A name given twice keeps its last value.
      vars[name] = value;
      continue;
    }
    if (!word.empty() && word[0] == '-') {
      fprintf(stderr, "tkit: unknown option '%s'\n", word.c_str());
      usage(argv[0]);
      return 2;
    }
    patterns.push_back(word);
  }

  // Listing ignores the patterns and also shows disabled cases, marked as such.
  if (list) {
    for (const tkit_item* f : handle->folders) {
      printf("%s - %s\n", f->name.c_str(), f->description.c_str());
      for (const tkit_item* c : f->cases) {
        printf("  %s - %s%s\n", c->name.c_str(), c->description.c_str(), c->enabled ? "" : " (disabled)");
      }
    }
    fflush(stdout);
    return 0;
  }

  // The cases to run, per folder, in creation order.
  std::vector<std::pair<tkit_item*, std::vector<tkit_item*>>> plan;
  size_t total = 0;
  for (tkit_item* f : handle->folders) {
    std::vector<tkit_item*> chosen;
    for (tkit_item* c : f->cases) {
      // A disabled case runs only when a pattern matches its own name or FOLDER/CASE. Naming just
      // its folder picks the enabled cases alone.
      const bool pick =
          patterns.empty() ? c->enabled : (c->enabled ? matches(patterns, *c, true) : matches(patterns, *c, false));
      if (pick) chosen.push_back(c);
    }
    total += chosen.size();
    // Folders without a chosen case are left out, so their fixtures do not run and cases.front()
    // below always exists.
    if (!chosen.empty()) plan.emplace_back(f, std::move(chosen));
  }
  for (const auto& p : patterns) {
    bool used = false;
    for (const tkit_item* f : handle->folders) {
      // Disabled cases count here even by folder, so naming a folder of disabled cases is accepted
      // although it selects nothing.
      for (const tkit_item* c : f->cases) used = used || matches({p}, *c, true);
    }
    if (!used) {
      fprintf(stderr, "tkit: no case matches '%s'\n", p.c_str());
      return 2;
    }
  }

  {
    std::lock_guard lock(r.mu);
    // Replaced as a whole, so variables of an earlier run do not carry over.
    r.vars = std::move(vars);
    r.passed = 0;
    r.failed_count = 0;
  }
  struct sigaction sa {
  }, old{};
  sa.sa_handler = abort_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, &old);

  size_t started = 0;
  bool folder_fixture_failed = false;
  for (auto& entry : plan) {
    tkit_item* folder = entry.first;
    const std::vector<tkit_item*>& cases = entry.second;
    // Folder set-ups, reported as the first case if the process aborts in them.
    {
      std::lock_guard lock(r.mu);
      r.label = folder->name;
      r.in_case = false;
      r.failed = false;
      r.first_failure.clear();
      r.abort_label = folder->name + "/" + cases.front()->name + " (folder set-up)";
      // The first case is reported as the failed one, so it is not among those left: with 5
      // planned and 2 started, 2 are not run.
      r.not_run_after = static_cast<unsigned>(total - started - 1);
      r.refresh_abort_text();
    }
    size_t folder_ran = 0;
    bool setup_failed = false;
    std::string setup_failure;
    with_fixtures(
        *folder,
        [&] {
          for (tkit_item* c : cases) {
            ++started;
            const auto start = std::chrono::steady_clock::now();
            {
              std::lock_guard lock(r.mu);
              r.label = folder->name + "/" + c->name;
              r.in_case = true;
              r.failed = false;
              r.pass_marked = false;
              r.first_failure.clear();
              r.abort_label = r.label;
              // started already includes this case, so there is no further - 1: the third of five
              // leaves 2.
              r.not_run_after = static_cast<unsigned>(total - started);
              r.refresh_abort_text();
            }
            emit("RUN  " + folder->name + "/" + c->name + " - " + c->description + "\n");
            size_t ran = 0;
            with_fixtures(
                *c, [&] { c->body(); }, ran);
            // Runs with in_case still set and the cookie alive, so tear-downs can use the cookie
            // and their failures count against the case.
            run_teardowns(*c, ran);
            // Held to the end of the iteration, so the result and the reset for the next case form
            // one step for other threads.
            std::lock_guard lock(r.mu);
            free(r.cookie);
            r.cookie = nullptr;
            char secs[32];
            snprintf(secs, sizeof secs, "%.3f", seconds_since(start));
            if (r.failed) {
              ++r.failed_count;
              emit("FAIL " + r.label + " (" + secs + " s): " + r.first_failure + "\n");
            } else {
              ++r.passed;
              emit("PASS " + r.label + " (" + secs + " s)\n");
            }
            r.in_case = false;
            r.label = folder->name;
            r.abort_label = folder->name + " (folder tear-down)";
            r.first_failure.clear();
            // Besides preparing the next case, this keeps a case's failure from looking like a
            // failed folder set-up when the flag is read after with_fixtures.
            r.failed = false;
            r.refresh_abort_text();
          }
        },
        folder_ran);
    {
      std::lock_guard lock(r.mu);
      // Each case clears the flag when it ends, so if it is set here a folder set-up failed and no
      // case ran.
      if (r.failed) {
        setup_failed = true;
        setup_failure = r.first_failure;
      }
    }
    if (setup_failed) {
      // The folder's cases cannot run without their set-up.
      std::lock_guard lock(r.mu);
      // Every chosen case of the folder is counted as failed, without a RUN line.
      for (const tkit_item* c : cases) {
        ++r.failed_count;
        ++started;
        emit("FAIL " + folder->name + "/" + c->name + ": folder set-up failed: " + setup_failure + "\n");
      }
      folder_fixture_failed = true;
      // Cleared so that the check after the tear-downs sees only their own failures.
      r.failed = false;
      r.first_failure.clear();
      r.abort_label = folder->name + " (folder tear-down)";
      r.refresh_abort_text();
    }
    run_teardowns(*folder, folder_ran);
    std::lock_guard lock(r.mu);
    if (r.failed) {
      // Not added to the failed count, so a run can end with "0 failed" and still return 1.
      folder_fixture_failed = true;
      emit("FAIL " + folder->name + " (folder tear-down): " + r.first_failure + "\n");
      r.failed = false;
    }
  }

  unsigned passed, failed;
  {
    std::lock_guard lock(r.mu);
    clear_abort_text();
    r.abort_label.clear();
    r.label.clear();
    passed = r.passed;
    failed = r.failed_count;
  }
  // Gives the program back its previous SIGABRT handling once the run is over.
  sigaction(SIGABRT, &old, nullptr);
  emit(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n");
  return failed == 0 && !folder_fixture_failed ? 0 : 1;
}

extern "C" int tkit_check_(uint32_t, int condition, const char* file, const char* function, int line,
                           const char* format, ...) {
  // A passing check returns before taking the lock or formatting the message.
  if (condition != 0) return 1;
  va_list ap;
  va_start(ap, format);
  const std::string msg = one_line(format != nullptr ? vformat(format, ap) : std::string());
  va_end(ap);
  Run& r = run_state();
  std::lock_guard lock(r.mu);
  const std::string where = std::string(file != nullptr ? file : "?") + ":" + std::to_string(line) + " (" +
                            (function != nullptr ? function : "?") + ")";
  if (r.label.empty()) {
    fprintf(stderr, "CHECK FAILED at %s: %s\n", where.c_str(), msg.c_str());
    // Outside a run the failure is only printed; no result changes.
    return 0;
  }
  emit("CHECK FAILED " + r.label + " at " + where + ": " + msg + "\n");
  // Only the first failure goes into the result line; later ones are printed as they happen. The
  // body is not interrupted: it gets 0 and decides whether to go on.
  if (!r.failed) {
    r.failed = true;
    r.first_failure = msg;
    r.refresh_abort_text();
  }
  return 0;
}

extern "C" void tkit_pass(void) {
  Run& r = run_state();
  std::lock_guard lock(r.mu);
  if (r.in_case) r.pass_marked = true;
}

extern "C" int tkit_printf(const char* format, ...) {
  if (format == nullptr) return -1;
  va_list ap;
  va_start(ap, format);
  const int n = vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
  return n;
}

extern "C" void tkit_sleep(uint32_t ms) {
  // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // After a signal nanosleep stores the remaining time in left, so the loop sleeps only for the
  // rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

extern "C" int tkit_get_int_var(const char* name, uint32_t, int dflt) {
  if (name == nullptr) return dflt;
  Run& r = run_state();
  std::lock_guard lock(r.mu);
  const auto it = r.vars.find(name);
  return it != r.vars.end() ? it->second : dflt;
}

extern "C" void* tkit_create_cookie(size_t size) {
  Run& r = run_state();
  std::lock_guard lock(r.mu);
  if (!r.in_case) return nullptr;
  // A second cookie replaces the first, so pointers to the earlier one become invalid.
  free(r.cookie);
  // Zero-filled, and at least one byte so that size 0 does not yield an ambiguous null.
  r.cookie = calloc(1, size > 0 ? size : 1);
  return r.cookie;
}

extern "C" void* tkit_get_cookie_(const char* file, const char* function, int line) {
  {
    Run& r = run_state();
    std::lock_guard lock(r.mu);
    if (r.cookie != nullptr) return r.cookie;
  }
  // Called after the block above has released the mutex, because tkit_check_ takes it again. It
  // marks the case as failed at the caller's position.
  tkit_check_(0, 0, file, function, line, "no cookie for the running case");
  return nullptr;
}

extern "C" void tkit_destroy_cookie(void) {
  Run& r = run_state();
  std::lock_guard lock(r.mu);
  free(r.cookie);
  // Reset so that the free at the end of the case does not release the memory a second time.
  r.cookie = nullptr;
}
