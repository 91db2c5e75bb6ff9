// The file table of a package list or a load path, and the view links made
// from it.
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"
#include "ldpath/kept_owners.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_markers.h"

// Kernel packages are morvane's to recognise.
extern "C" uint8_t instcomm_is_kernel_pkg(const char *name);

namespace inst::ldpath {
namespace {

constexpr uint32_t kTableSlots = 1024;
constexpr uint32_t kMapBuckets = 10240;

// The files of every package, from one rpm query when it can be had; the
// table, the statuses and the log lines are those of one query per package.
class PackageLoader {
 public:
  // A single package is asked with the one-package query unless batch_one.
  PackageLoader(char **list, uint32_t count, const char *root, uint32_t domain, uint32_t card_type,
                bool batch_one = false)
      : list_(list), root_(root), domain_(domain), card_type_(card_type) {
    // A NULL entry ends the constructor before any query. batched_ then stays false, and Load asks
    // package by package, so the NULL is met only when its turn comes.
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
      if (list[i] == nullptr) return;
      names.emplace_back(list[i]);
    }
    // One package goes through the batch only on request: with the default, a list of one leaves
    // batched_ false and Load uses the one-package loader. LoadEach sets batch_one, since stamps
    // come from the batch alone.
    if (names.empty() || (names.size() < 2 && !batch_one)) return;
    const uint64_t start = icldph_rpm_op_time_hdl != nullptr ? tick_get_stamp_fast() : 0;
    // A failed batch is no error here: batched_ stays false and Load falls back to one query per
    // package. Only a query that worked is timed.
    batched_ = QueryFilesBatch(names, root, &batch_);
    if (!batched_) return;
    if (icldph_rpm_op_time_hdl != nullptr) instcomm_histogram_record(icldph_rpm_op_time_hdl, 0, start);
    // Room for every view path at once: growing the index record by record
    // rehashed it over and over.
    index_.reserve(batch_.file_records);
    // Read once for all packages. A failure does not stop the constructor; it stays in
    // instances_.status and travels with instances_ into InsertListedFiles.
    if (NewFormat()) instances_.status = ReadCardInstances(root, &instances_);
  }

  // Whether the files of every package came from one query.
  bool batched() const { return batched_; }

  // The next table loaded through this loader starts an index of its own;
  // its shadowed files go to shadows when given.
  void NewTable(Shadows *shadows = nullptr) {
    // The index is shared by the Load calls of one table. Left uncleared, the second table of
    // LoadLists would be matched against view paths that belong to the first.
    index_.clear();
    shadows_ = shadows;
    if (shadows_ != nullptr) {
      // Only the batched branch of Load records shadowed files and stamps, so without the batch
      // the lists say nothing and complete is false.
      shadows_->complete = batched_;
      shadows_->stamps.clear();
    }
  }

  // The stamp of list[i] as the one query gave it; empty without it.
  const std::string &Stamp(uint32_t i) const {
    // Gives the function something that outlives the call to refer to when there is no batch.
    static const std::string kNone;
    return batched_ ? batch_.stamps[i] : kNone;
  }

  // Adds the files of list[i] to table, where i is a position in the list the constructor got and
  // must be below its count. With a batch nothing is queried again: the package's share of the
  // stored output is parsed. Otherwise the one-package loader does the whole job, its logging
  // included.
  Status Load(inst_file_table *table, uint32_t i, char **err) {
    if (!batched_) {
      return Status::Code(
          instcomm_ldpath_load_files_from_rpm(table, list_[i], root_, static_cast<int32_t>(domain_), card_type_, err));
    }
    // The batch ran under this root, so the root was taken.
    const std::string cmd = FilesQueryCommand(list_[i], root_, batch_.output_name.c_str(), batch_.mark).value_or("");
    INST_DEBUG(2, "Entering function %s, RPM package %s", "instcomm_ldpath_load_files_from_rpm", list_[i]);
    INST_DEBUG(2, "RPM CMD START: %s", cmd.c_str());
    LogLine("RPM CMD START: %s\n", cmd.c_str());
    // Counted per package although one query served them all: a batch of five adds five here but
    // one record to the time histogram.
    instcomm_counter_bump(icldph_rpm_op_counter_hdl, 0);
    char *text = nullptr;
    // ranges and stamps run parallel to the names given to the query, so i picks the same package
    // in list_, ranges and stamps.
    const auto &range = batch_.ranges[static_cast<size_t>(i)];
    const Status status =
        InsertListedFiles(table, list_[i], batch_.output.get(), range.first, range.second, batch_.mark, root_, domain_,
                          card_type_, instances_, cmd, &text, &index_, shadows_ != nullptr ? &shadows_->list : nullptr);
    // A load that failed adds no stamp. When FillTable goes on past a kernel package's failure,
    // three packages can therefore leave two stamps.
    if (status.ok() && shadows_ != nullptr) shadows_->stamps.push_back(batch_.stamps[i]);
    INST_DEBUG(2, "RPM CMD END: %s", cmd.c_str());
    inst_errmsg_hand_over(err, text);
    INST_DEBUG(2, "Leaving  function %s, rc = %lx", "instcomm_ldpath_load_files_from_rpm",
               static_cast<unsigned long>(status.code()));
    return status;
  }

 private:
  // list_ and root_ are borrowed, and Load reads them again for each package, so both must outlive
  // the loader.
  char **list_;
  const char *root_;
  uint32_t domain_;
  uint32_t card_type_;
  bool batched_ = false;
  // Holds the query's output for the loader's whole life, as each Load parses its own range of it.
  // That is what lets LoadLists fill two tables from one query.
  BatchFiles batch_;
  CardInstances instances_;
  ViewIndex index_;
  Shadows *shadows_ = nullptr;
};

}  // namespace

namespace {

// The table of the packages list[at[0]], list[at[1]], ... in that order,
// through loader; error entries of one package's load go to err as they come,
// ahead of the entries of the list.
Status FillTable(inst_file_table **slot, char **list, const std::vector<uint32_t> &at, PackageLoader *loader,
                 char **err, Shadows *shadows = nullptr) {
  const char *func = "instcomm_ldpath_load_files_from_rpm_list";
  INST_DEBUG(2, "Entering function %s, number of RPM packages %d\n", func, static_cast<int>(at.size()));
  LogLine("Entering function %s, number of RPM packages %d\n", func, static_cast<int>(at.size()));
  Status status;
  // This test comes before any use of loader, which LoadList passes as NULL for a missing or empty
  // list. The loader is touched only when at holds a position.
  if (list == nullptr) {
    status = Status::Invalid();
    INST_DEBUG(1, "Error! rpm_package_list is NULL\n");
    inst_errmsg_add_error(err, "Hit an unexpected NULL pointer while loading files from RPM list");
  } else {
    // *slot must be NULL or a table that may be deleted, since a table found there is replaced,
    // not extended.
    if (*slot != nullptr) {
      INST_DEBUG(2, "Deleting old file table\n");
      instcomm_file_table_delete(slot);
    }
    status = Status::Code(inst_file_table_new(slot, 1, kTableSlots, kMapBuckets, nullptr));
    if (!status.ok()) {
      INST_DEBUG(1, "Error! Can't create file table, %lx\n", static_cast<unsigned long>(status.code()));
    } else if (!at.empty()) {
      // Once per table, not per package, so that all packages of the table share one index and one
      // set of shadows.
      loader->NewTable(shadows);
      for (const uint32_t i : at) {
        status = loader->Load(*slot, i, err);
        // A kernel package that cannot be loaded does not fail the list. The error text its load
        // gave to err is not taken back here, so err can hold entries although the result is OK.
        if (!status.ok() && list[i] != nullptr && instcomm_is_kernel_pkg(list[i]) != 0) {
          INST_DEBUG(1, "Ignoring instcomm_ldpath_load_files_from_rpm error for package, %s\n", list[i]);
          status = Status::OK();
          continue;
        }
        // The marker turns even a successful load into a failure, which then takes the same path
        // as a real one: error entry, end of the loop, table deleted.
        if (TakeRootMarker(kMarkerLoadList)) status = Status::Failed();
        if (!status.ok()) {
          INST_DEBUG(1, "Error! Can't load files from rpm package %s, %lx\n", list[i] != nullptr ? list[i] : "null",
                     static_cast<unsigned long>(status.code()));
          inst_errmsg_add_error(err, "Failed to load files from RPM %s", list[i] != nullptr ? list[i] : "null");
          break;
        }
      }
    }
  }
  // No partly filled table is handed out. This covers the NULL list too, so a table the caller had
  // in *slot is gone after that failure as well.
  if (!status.ok()) instcomm_file_table_delete(slot);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", func, static_cast<unsigned long>(status.code()));
  return status;
}

std::vector<uint32_t> AllOf(uint32_t count) {
  std::vector<uint32_t> at(count);
  for (uint32_t i = 0; i < count; ++i) at[i] = i;
  return at;
}

}  // namespace

Status LoadList(inst_file_table **slot, char **list, uint32_t count, const char *root, uint32_t domain,
                uint32_t card_type, char **err, Shadows *shadows) {
  // A NULL list ends as Invalid, while a count of 0 gives an empty table and OK. shadows is not
  // passed on here and stays as the caller made it.
  if (list == nullptr || count == 0) return FillTable(slot, list, AllOf(count), nullptr, err);
  PackageLoader loader(list, count, root, domain, card_type);
  return FillTable(slot, list, AllOf(count), &loader, err, shadows);
}

// Makes one table per package, (*tables)[i] for list[i], all from one query when it can be had.
// After a failure the tables already made stay in *tables for the caller to delete, and the slots
// behind the failed one are NULL.
Status LoadEach(std::vector<inst_file_table *> *tables, char **list, uint32_t count, const char *root, uint32_t domain,
                uint32_t card_type, char **err, std::vector<std::string> *stamps) {
  // FillTable deletes a table it finds in its slot, so each slot has to start as NULL. Pointers
  // that were in the vector are overwritten, not freed.
  tables->assign(count, nullptr);
  PackageLoader loader(list, count, root, domain, card_type, true);
  if (stamps != nullptr) {
    // Stamps exist only with the batch, so asking for them without one fails before any table is
    // made. An empty list or a NULL entry ends here too.
    if (!loader.batched()) return Status::Failed();
    stamps->clear();
  }
  for (uint32_t i = 0; i < count; ++i) {
    // {i} is a list holding the one position i, not a vector of i elements.
    const Status st = FillTable(&(*tables)[i], list, {i}, &loader, err);
    if (!st.ok()) return st;
    // Pushed even when a kernel package's failure was ignored, so stamps and tables keep the same
    // positions.
    if (stamps != nullptr) stamps->push_back(loader.Stamp(i));
  }
  return Status::OK();
}

Status LoadLists(inst_file_table **first, char **first_list, uint32_t first_count, inst_file_table **second,
                 char **second_list, uint32_t second_count, const char *root, uint32_t domain, uint32_t card_type,
                 char **err, Shadows *second_shadows) {
  // Every package once, in one query: the second list's, then the first's
  // that it lacks.
  std::vector<char *> all;
  // Positions in all for each list. With second {a, b} and first {b, c}, all becomes {a, b, c},
  // second_at {0, 1} and first_at {1, 2}: b is queried once and put into both tables.
  std::vector<uint32_t> first_at, second_at;
  // A missing list or a NULL entry clears whole. The lists are then loaded separately, and the
  // error arises in the list that has the fault.
  bool whole = first_list != nullptr && second_list != nullptr;
  for (uint32_t i = 0; whole && i < second_count; ++i) {
    whole = second_list[i] != nullptr;
    second_at.push_back(static_cast<uint32_t>(all.size()));
    all.push_back(second_list[i]);
  }
  for (uint32_t i = 0; whole && i < first_count; ++i) {
    whole = first_list[i] != nullptr;
    if (!whole) break;
    uint32_t at = 0;
    while (at < second_count && strcmp(all[at], first_list[i]) != 0) ++at;
    if (at == second_count) {
      at = static_cast<uint32_t>(all.size());
      all.push_back(first_list[i]);
    }
    first_at.push_back(at);
  }
  std::optional<PackageLoader> loader;
  if (whole && !all.empty()) loader.emplace(all.data(), static_cast<uint32_t>(all.size()), root, domain, card_type);
  // A single package is not batched by the constructor, so an unbatched loader is still right for
  // it. From two packages on, unbatched means that the common query failed. Two empty lists make
  // no loader and come here as well.
  if (!loader || (all.size() >= 2 && !loader->batched())) {
    // Without the one query each list is loaded as on its own.
    const Status st = LoadList(first, first_list, first_count, root, domain, card_type, err);
    // When the second list fails, the first table is already complete and stays in *first for the
    // caller to delete.
    return st.ok() ? LoadList(second, second_list, second_count, root, domain, card_type, err, second_shadows) : st;
  }
  // Each FillTable starts a fresh index, so the two tables do not affect each other. The first
  // gets no shadows: only those of the second list are recorded.
  const Status st = FillTable(first, all.data(), first_at, &*loader, err);
  return st.ok() ? FillTable(second, all.data(), second_at, &*loader, err, second_shadows) : st;
}

}  // namespace inst::ldpath

using inst::Status;
using namespace inst::ldpath;

extern "C" {

uint64_t instcomm_ldpath_load_files_from_rpm_list(inst_file_table **table, char **rpm_package_list, int32_t count,
                                                  const char *root, uint32_t domain, uint32_t card_type, char **err) {
  if (table == nullptr) return Status::Invalid().code();
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // A negative count is taken as 0 and gives an empty table, provided the list is not NULL.
    return LoadList(table, rpm_package_list, count > 0 ? static_cast<uint32_t>(count) : 0, root, domain, card_type,
                    &text);
  });
  // An exception out of LoadList skips the delete at the end of FillTable, so a half-filled table
  // is removed here.
  if (status != 0) instcomm_file_table_delete(table);
  inst_errmsg_hand_over(err, text);
  return status;
}

uint64_t instcomm_ldpath_load_files_from_ldpath_str(const char *ldpath, const char *root, uint32_t domain,
                                                    inst_file_table **table, uint32_t card_type, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s, ldpath '%s' \n", fn, ldpath != nullptr ? ldpath : "null");
    if (table == nullptr) return Status::Invalid();
    LoadPathEntries entries;
    Status st =
        SplitGivenLoadPath(ldpath, &entries, "Hit an unexpected NULL pointer while loading files from loadpath string",
                           "Failed to get packages from loadpath string", &text);
    if (!st.ok()) return st;
    INST_DEBUG(3, "Loading files from ldpath\n");
    // Loaded into a local first, so *table is written only on success. Unlike the list variant,
    // this one does not delete a table the caller left in *table: the pointer is overwritten.
    inst_file_table *loaded = nullptr;
    st = LoadList(&loaded, entries.list, entries.count, root, domain, card_type, &text);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Failed to load files from rpm list, %lx\n", static_cast<unsigned long>(st.code()));
      LogLine("Error! Failed to load files from rpm list, %lx\n", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to load files from RPM list");
      return st;
    }
    *table = loaded;
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t inst_ldpath_update_symlinks_from_file_table(const inst_file_table *file_table_p, const char *root,
                                                     uint32_t domain, char **err) {
  const char *fn = "inst_ldpath_update_symlinks_from_file_table";
  if (file_table_p == nullptr) {
    INST_DEBUG(1, "Error! file_table_p is NULL");
    inst_errmsg_add_error(err, "Hit an unexpected NULL pointer while updating symlinks from file table");
    return Status::Invalid().code();
  }
  INST_DEBUG(2, "Entering function %s, table has %d files", fn, static_cast<int>(file_table_p->count));
  // A table says nothing of the load path it came from.
  DropOwners(root, domain);
  // The kept owners are dropped before the links change, so an update that fails midway does not
  // leave behind owners of an earlier load path.
  const uint64_t status = ApplyTable(file_table_p, root, domain, err).code();
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t instcomm_ldpath_update_symlinks_from_rpm_list(char **rpm_list, uint32_t count, const char *root,
                                                       uint32_t domain, uint32_t card_type, char **err) {
  const char *fn = "instcomm_ldpath_update_symlinks_from_rpm_list";
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s, number of RPM packages %d", fn, static_cast<int>(count));
    if (rpm_list == nullptr) {
      INST_DEBUG(1, "Error! rpm_package_list is NULL");
      inst_errmsg_add_error(&text, "Hit an unexpected error while updating symlinks from RPM list");
      return Status::Invalid();
    }
    INST_DEBUG(1, "Load file table from RPM packages");
    inst_file_table *table = nullptr;
    Shadows shadows;
    Status st = LoadList(&table, rpm_list, count, root, domain, card_type, &text, &shadows);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Failed to load files from rpm list, %lx", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to load files from RPM list");
      return st;
    }
    INST_DEBUG(1, "Update symlinks");
    st = Status::Code(inst_ldpath_update_symlinks_from_file_table(table, root, domain, &text));
    // Has to follow the update, which drops the kept owners itself, and precede the delete, as it
    // still needs the table. After a failed update nothing is kept.
    if (st.ok()) KeepOwners(table, shadows, rpm_list, count, root, domain, card_type);
    // Placed ahead of the status test so that the table is freed on success and on failure alike.
    instcomm_file_table_delete(&table);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Failed to update symlinks from table, %lx", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to update symlinks from file table");
      return st;
    }
    INST_DEBUG(1, "Done (symlinks updated)");
    return st;
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx", fn, static_cast<unsigned long>(status));
  return status;
}

}  // extern "C"
