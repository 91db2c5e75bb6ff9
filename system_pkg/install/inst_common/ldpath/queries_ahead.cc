// rpm queries of one change call that do not wait on each other run side by
// side: each rpm run costs tens of milliseconds however little it asks, and a
// change call's few runs are most of what it costs.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/inst_debug.h"
#include "base/shell_quote.h"
#include "base/unique_fd.h"
#include "instcomm_rpm.h"
#include "ldpath/ldpath_internal.h"

namespace inst::ldpath {
namespace {

struct StartedQuery {
  const AheadQuery *query;  // whose words argv are
  std::vector<std::string> argv;
  UniqueFd out;
  bool ok = false;
  std::thread worker;
};

}  // namespace

struct AheadFacts {
  std::optional<std::string> root;  // of the database listed
  const char *name = nullptr;       // of the listing that started it ahead; NULL when not started ahead
  bool taken = false;
  FactsRef facts;
  std::thread worker;  // joined before facts is read
};

struct AheadState {
  std::string mark;  // of every query asked in the scope, drawn when the first is
  std::vector<std::unique_ptr<StartedQuery>> queries;
  std::vector<std::unique_ptr<AheadFacts>> facts;
};

namespace {

// The calling thread's open scope; queries are started and taken on it.
thread_local AheadState *t_ahead = nullptr;

bool RunQueryNow(const std::vector<std::string> &argv, int fd) {
  std::vector<const char *> words;
  words.reserve(argv.size());
  for (const std::string &a : argv) words.push_back(a.c_str());
  return morvane_private_rpm_query_to_fd(words.data(), static_cast<uint32_t>(words.size()), fd) == 0;
}

// The whole of from (a file in memory) appended to to.
bool CopyAll(int from, int to) {
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    at += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

void Join(std::thread &t) {
  if (t.joinable()) t.join();
}

// What was started ahead and never taken cost an rpm run for nothing: a start
// and its take that ask apart show here.
void NoteNotTaken(const AheadState &state) {
  for (const auto &q : state.queries) {
    INST_DEBUG(3, "Query started ahead and not taken: %s: %s\n", q->query->name,
               runner::QuotedCommandLine(q->argv).c_str());
  }
  for (const auto &f : state.facts) {
    if (f->name == nullptr || f->taken) continue;
    INST_DEBUG(3, "Query started ahead and not taken: %s: the installed packages' facts in the database of %s\n",
               f->name, f->root ? f->root->c_str() : "the system");
  }
}

}  // namespace

QueriesAhead::QueriesAhead() : state_(t_ahead == nullptr ? new AheadState : nullptr) {
  if (state_ != nullptr) t_ahead = state_;
}

QueriesAhead::~QueriesAhead() {
  if (state_ == nullptr) return;
  t_ahead = nullptr;
  for (auto &q : state_->queries) Join(q->worker);
  for (auto &f : state_->facts) Join(f->worker);
  NoteNotTaken(*state_);
  delete state_;
}

namespace {

// A query started ahead is taken by its words: within a scope every query
// carries the scope's mark.
std::string MarkOfAsking() {
  if (t_ahead == nullptr) return rpm::ListingMark();
  if (t_ahead->mark.empty()) t_ahead->mark = rpm::ListingMark();
  return t_ahead->mark;
}

}  // namespace

AheadAsk::AheadAsk(const AheadQuery &query, const std::vector<std::string> &packages, const char *root)
    : query_(query), root_(root), mark_(MarkOfAsking()) {
  words_ = query.words(packages, root, mark_);
}

void AheadAsk::Start() const {
  if (t_ahead == nullptr || !ok()) return;
  ClearRootDb(root_, false);
  auto q = std::make_unique<StartedQuery>();
  q->query = &query_;
  q->argv = *words_;
  q->out.reset(memfd_create("rpm_output", MFD_CLOEXEC));
  if (!q->out) return;
  // Recorded before its thread starts: running out of memory while recording
  // leaves no thread behind, and a started thread is always joined.
  StartedQuery *raw = q.get();
  t_ahead->queries.push_back(std::move(q));
  try {
    raw->worker = std::thread([raw] { raw->ok = RunQueryNow(raw->argv, raw->out.get()); });
  } catch (const std::exception &) {
    t_ahead->queries.pop_back();  // no thread: the query runs when it is asked for
  }
}

namespace {

std::optional<std::string> RootKey(const char *root) {
  return root != nullptr ? std::optional<std::string>(root) : std::nullopt;
}

FactsRef ListFacts(const std::optional<std::string> &root) {
  return FactsRef(morvane_private_rpm_list_facts(root ? root->c_str() : nullptr), morvane_private_rpm_free_facts);
}

// The open scope's listing of the database under root, started or taken; NULL
// when none.
AheadFacts *FactsOf(const char *root) {
  for (const auto &f : t_ahead->facts) {
    if (f->root == RootKey(root)) return f.get();
  }
  return nullptr;
}

}  // namespace

void StartFactsAhead(const FactsListing &listing, const char *root) {
  const char *const database = listing.database(root);
  if (t_ahead == nullptr || FactsOf(database) != nullptr) return;
  auto slot = std::make_unique<AheadFacts>();
  slot->root = RootKey(database);
  slot->name = listing.name;
  AheadFacts *raw = slot.get();
  t_ahead->facts.push_back(std::move(slot));
  try {
    raw->worker = std::thread([raw] { raw->facts = ListFacts(raw->root); });
  } catch (const std::exception &) {
    t_ahead->facts.pop_back();  // listed when they are asked for
  }
}

FactsRef InstalledFacts(const FactsListing &listing, const char *root) {
  const char *const database = listing.database(root);
  if (t_ahead == nullptr) return ListFacts(RootKey(database));
  if (AheadFacts *f = FactsOf(database)) {
    Join(f->worker);
    f->taken = true;
    return f->facts;
  }
  auto slot = std::make_unique<AheadFacts>();
  slot->root = RootKey(database);
  slot->facts = ListFacts(slot->root);
  t_ahead->facts.push_back(std::move(slot));
  return t_ahead->facts.back()->facts;
}

bool ListedStamps::Find(const std::vector<std::string> &labels, std::vector<std::string> *stamps) const {
  stamps->clear();
  if (whole) {
    for (const std::string &l : labels) {
      const auto it = by_label.find(l);
      if (it == by_label.end()) return false;
      stamps->push_back(it->second);
    }
    return true;
  }
  if (facts == nullptr) return false;
  for (const std::string &l : labels) {
    morvane_private_rpm_fact fact;
    if (morvane_private_rpm_find_fact(facts.get(), l.c_str(), &fact) == 0 || fact.name == nullptr) return false;
    stamps->push_back(
        StampOf(fact.name, fact.version, fact.release, std::to_string(fact.installtime), std::to_string(fact.record)));
  }
  return true;
}

namespace {

// The query of argv started ahead as query, taken out of the scope once it
// ended; NULL when there is none.
std::unique_ptr<StartedQuery> TakeEnded(const AheadQuery &query, const std::vector<std::string> &argv) {
  if (t_ahead == nullptr) return nullptr;
  auto &queries = t_ahead->queries;
  for (auto it = queries.begin(); it != queries.end(); ++it) {
    if ((*it)->query != &query || (*it)->argv != argv) continue;
    std::unique_ptr<StartedQuery> q = std::move(*it);
    queries.erase(it);
    Join(q->worker);
    return q;
  }
  return nullptr;
}

}  // namespace

UniqueFd AheadAsk::Take() const {
  if (!ok()) return UniqueFd();
  std::unique_ptr<StartedQuery> q = TakeEnded(query_, *words_);
  return q != nullptr && q->ok ? std::move(q->out) : UniqueFd();
}

bool AheadAsk::RunInto(int fd) const {
  if (!ok()) return false;
  ClearRootDb(root_, false);
  // A run that failed is run again, as any failed query would be asked again
  // by its caller's own run; that run starts fd afresh.
  if (std::unique_ptr<StartedQuery> q = TakeEnded(query_, *words_);
      q != nullptr && q->ok && CopyAll(q->out.get(), fd)) {
    return true;
  }
  return RunQueryNow(*words_, fd);
}

bool RunQuery(const std::vector<std::string> &argv, int fd) { return RunQueryNow(argv, fd); }

}  // namespace inst::ldpath
