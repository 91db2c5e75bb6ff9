// Statistics stand-in: zeroed cell blocks per (group, table) that callers update in
// place, readable by row name in tests.
#include "platform/gauge.h"

#include <cerrno>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing.hpp"

extern "C" {
// Has C linkage so that code elsewhere can lock it by name. gauge_cell holds it while reading a
// cell, so an update made under the same lock is either fully seen or not yet seen.
pthread_mutex_t atomic_mutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// One registered block. Cells lie row after row: rows[i] owns the words from i * words_per_row up
// to the next row, and its name is kept without trailing spaces.
struct Table {
  std::string group;
  std::string table;
  uint32_t kind;
  std::vector<std::string> rows;
  size_t words_per_row;
  std::unique_ptr<uint32_t[]> cells;
};

struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<Table>> tables;  // blocks live for the process
};

Registry& registry() {
  // Allocated once and never deleted, so cell pointers held by callers stay valid during process
  // exit.
  static Registry* r = new Registry;
  return *r;
}

std::atomic<bool> fail_register{false};

// The row length fixes where each row starts, so it has to match the layout by which callers index
// their cells.
size_t words_for(uint32_t kind) {
  switch (kind) {
    case GAUGE_KIND_HISTOGRAM:
      return 8;
    case GAUGE_KIND_WATERMARK:
      return sizeof(gauge_watermark) / sizeof(uint32_t);
    default:
      return 5;
  }
}

std::string trim_right(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') --end;
  return std::string(s.substr(0, end));
}

}  // namespace

extern "C" int gauge_register(const char* group, const char* table, const char*, uint32_t kind, const uint32_t*,
                              const gauge_row* rows, uint32_t row_count, uint32_t** handle) {
  if (group == nullptr || table == nullptr || handle == nullptr || (rows == nullptr && row_count != 0)) {
    return EINVAL;
  }
  // Tested after the arguments, so a call with bad arguments does not use up the armed failure.
  // The exchange clears the flag in the same step.
  if (fail_register.exchange(false)) return EIO;
  auto t = std::make_unique<Table>();
  t->group = group;
  t->table = table;
  t->kind = kind;
  t->words_per_row = words_for(kind);
  for (uint32_t i = 0; i < row_count; ++i) t->rows.push_back(trim_right(rows[i].name ? rows[i].name : ""));
  // make_unique zeroes the array. A table without rows still gets one row of cells, so the handle
  // points to real storage.
  t->cells = std::make_unique<uint32_t[]>(t->words_per_row * (row_count == 0 ? 1 : row_count));
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  *handle = t->cells.get();
  // Moves only the owning pointer; the cells stay where the handle points.
  r.tables.push_back(std::move(t));
  return 0;
}

namespace platform_test {

std::optional<uint32_t> gauge_cell(std::string_view group, std::string_view table, std::string_view row,
                                   unsigned word) {
  Registry& r = registry();
  const std::string want = trim_right(row);
  std::lock_guard lock(r.mu);
  // Registering the same group and table again adds another block, and searching from the back
  // finds the newest.
  for (auto it = r.tables.rbegin(); it != r.tables.rend(); ++it) {
    const Table& t = **it;
    if (t.group != group || t.table != table) continue;
    // A larger index would read into the next row.
    if (word >= t.words_per_row) return std::nullopt;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (t.rows[i] == want) {
        pthread_mutex_lock(&atomic_mutex);
        const uint32_t v = t.cells[i * t.words_per_row + word];
        pthread_mutex_unlock(&atomic_mutex);
        return v;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void gauge_fail_next_register() { fail_register = true; }

}  // namespace platform_test
