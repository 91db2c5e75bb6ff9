// The file table of a package set: records in load order and a map by view
// path in which the first record of a view path wins.
#include <stdlib.h>
#include <string.h>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"

using inst::Status;

extern "C" {

// Frees the record with its two path strings and clears the caller's pointer, so a second call on
// the same pointer does nothing.
void inst_file_delete(inst_file **file) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  INST_DEBUG(5, "Entering function %s\n", __func__);
  if (file == nullptr || *file == nullptr) {
    INST_DEBUG(5, "file_p is already NULL\n");
  } else {
    free((*file)->view_path);
    free((*file)->path);
    free(*file);
    *file = nullptr;
  }
  INST_DEBUG(5, "Leaving  function %s\n", __func__);
}

// Frees the node only. The file it points to belongs to the table's files array, and the next node
// is the caller's to follow.
void inst_file_list_node_delete(inst_file_list_node **node) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  INST_DEBUG(5, "Entering function %s\n", __func__);
  if (node == nullptr || *node == nullptr) {
    INST_DEBUG(5, "file_list_node_p is already NULL\n");
  } else {
    free(*node);
    *node = nullptr;
  }
  INST_DEBUG(5, "Leaving  function %s\n", __func__);
}

// Records are freed through the files array and map nodes through their chains. A record that is
// in the map but not in the array would therefore not be freed. The nodes hold stale file pointers
// by the time they are deleted, which works because deleting a node never reads its file.
void instcomm_file_table_delete(inst_file_table **table) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  INST_DEBUG(2, "Entering function %s\n", __func__);
  if (table == nullptr || *table == nullptr) {
    INST_DEBUG(3, "file_table_p is already NULL\n");
  } else {
    inst_file_table *t = *table;
    if (t->files != nullptr) {
      // Runs to count, not capacity, so count must cover each slot that holds a record.
      for (uint32_t i = 0; i < t->count; ++i) inst_file_delete(&t->files[i]);
      free(t->files);
    }
    if (t->map != nullptr) {
      for (uint32_t b = 0; b < t->map_size; ++b) {
        inst_file_list_node *n = t->map[b];
        while (n != nullptr) {
          // The next pointer has to be saved first, because the delete call frees the node and
          // sets n to null.
          inst_file_list_node *next = n->next;
          inst_file_list_node_delete(&n);
          n = next;
        }
      }
      free(t->map);
    }
    free(t);
    *table = nullptr;
  }
  INST_DEBUG(2, "Leaving  function %s\n", __func__);
}

// On success the caller owns the new table and frees it with instcomm_file_table_delete; on
// failure *out is not written. A table size of 0 leaves files null, and a map size of 0 gives no
// map even when one was asked for; neither is an error.
uint64_t inst_file_table_new(inst_file_table **out, uint8_t create_map, uint32_t table_size, uint32_t map_size,
                             char **err) {
  const inst::CancelHold exported;
  INST_DEBUG(2, "Entering function %s, create map %d, table size %d, map size %d\n", __func__, create_map,
             static_cast<int>(table_size), static_cast<int>(map_size));
  char *text = nullptr;
  Status status;
  inst_file_table *t = nullptr;
  if (out == nullptr) {
    status = Status::Invalid();
    INST_DEBUG(1, "Error! file_table_pp is NULL\n");
    inst_errmsg_add_error(&text, "Hit unexpected NULL pointer while creating a new file table\n");
  } else if ((t = static_cast<inst_file_table *>(calloc(1, sizeof *t))) == nullptr) {
    status = Status::NoMemory();
    INST_DEBUG(1, "Error! Can't allocate new file table\n");
  } else if (table_size > 0 &&
             (t->files = static_cast<inst_file **>(calloc(table_size, sizeof(inst_file *)))) == nullptr) {
    status = Status::NoMemory();
    INST_DEBUG(1, "Error! Can't allocate %u entries for file table\n", table_size);
  } else {
    t->capacity = table_size;
    if (create_map != 0 && map_size > 0) {
      t->map = static_cast<inst_file_list_node **>(calloc(map_size, sizeof(inst_file_list_node *)));
      if (t->map == nullptr) {
        status = Status::NoMemory();
        INST_DEBUG(1, "Error! Can't allocate %u entries for file map\n", map_size);
      } else {
        t->map_size = map_size;
      }
    }
  }
  if (status == Status::NoMemory()) inst_errmsg_add_error(&text, "Failed to allocate memory\n");
  if (status.ok()) {
    t->count = 0;
    *out = t;
  } else {
    // Works at whatever stage the build stopped: t may still be null, and calloc left the members
    // not yet set null or zero, which the delete function skips.
    instcomm_file_table_delete(&t);
  }
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", __func__, static_cast<unsigned long>(status.code()));
  return status.code();
}

// The node stores the file pointer without copying the record, and next becomes the rest of the
// chain, so passing a bucket's head puts the new node in front.
uint64_t inst_file_list_new(inst_file_list_node **out, inst_file *file, inst_file_list_node *next) {
  const inst::CancelHold exported;
  if (out == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", __func__, __LINE__);
    return Status::Invalid().code();
  }
  auto *node = static_cast<inst_file_list_node *>(malloc(sizeof(inst_file_list_node)));
  if (node == nullptr) return Status::NoMemory().code();
  node->file = file;
  node->next = next;
  *out = node;
  return 0;
}

// Adds up the path as little-endian four-byte words, then the leftover bytes, and takes the
// remainder by map size. For "abcde" the word is 0x64636261 and the leftover is 0x65; the sum
// 1684234950 gives bucket 50 in a map of 100. Insert and lookup both depend on this value, so
// map_size must not change once files are in the map.
uint32_t inst_ldpath_file_map_hash(const inst_file_table *table, const char *view_path) {
  // The 0 returned here avoids dividing by zero but is no usable bucket when there is no map, so
  // callers check the map before indexing it.
  if (table == nullptr || view_path == nullptr || table->map_size == 0) return 0;
  const size_t n = strlen(view_path);
  const auto *bytes = reinterpret_cast<const unsigned char *>(view_path);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum += static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
           static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
  }
  // Leftover bytes count as signed: 0xC3 adds -61, wrapping in the unsigned sum, whereas inside a
  // full word it counts as 195.
  for (; i < n; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i])));
  return sum % table->map_size;
}

// Only the map is changed; the files array and count are left to the caller. For a duplicate the
// call still returns 0, with the flag set to 1 and the file not linked in, so it remains the
// caller's to keep or delete.
uint64_t inst_ldpath_file_map_insert_file(inst_file_table *table, inst_file *file, uint8_t *duplicate) {
  const inst::CancelHold exported;
  if (table == nullptr || file == nullptr || duplicate == nullptr || table->map == nullptr ||
      file->view_path == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", __func__, __LINE__);
    return Status::Invalid().code();
  }
  const uint32_t bucket = inst_ldpath_file_map_hash(table, file->view_path);
  for (const inst_file_list_node *n = table->map[bucket]; n != nullptr; n = n->next) {
    // Both pointers are used unchecked, which relies on entries having come in through this
    // function, where a null file or view path is refused.
    if (strcmp(n->file->view_path, file->view_path) == 0) {
      INST_DEBUG(5, "Skipping duplicate, a file with this view path already in the table %s\n", n->file->path);
      *duplicate = 1;
      return 0;
    }
  }
  inst_file_list_node *node = nullptr;
  // The new node goes before the current head. Order within a bucket doesn't affect lookups,
  // because a view path is in the map at most once.
  const uint64_t status = inst_file_list_new(&node, file, table->map[bucket]);
  if (status != 0) {
    INST_DEBUG(1, "Error! inst_file_list_new() failed, %lx\n", static_cast<unsigned long>(status));
    return status;
  }
  // The bucket is changed only after the node exists, so a failed allocation leaves the chain as
  // it was and the duplicate flag unwritten.
  table->map[bucket] = node;
  *duplicate = 0;
  return 0;
}

}  // extern "C"
