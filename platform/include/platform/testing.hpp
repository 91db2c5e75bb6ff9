// Test hooks of the platform stand-ins (C++ only; not part of the platform API).
#ifndef PLATFORM_TESTING_HPP
#define PLATFORM_TESTING_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform_test {

struct KronoRecord {
  uint32_t tp_id;
  std::string text;
};

// Records of the most recently opened trace handle called `name`, oldest first.
std::vector<KronoRecord> krono_records(std::string_view name);
// True when some record of handle `name` contains `needle`.
bool krono_contains(std::string_view name, std::string_view needle);
void krono_clear(std::string_view name);
// The next krono_open_internal / krono_enable_configuration fails.
void krono_fail_next_open();
void krono_fail_next_enable();

// Word `word` of row `row` (name compared without trailing blanks) of the most
// recently registered table (group, table); nullopt when there is none.
std::optional<uint32_t> gauge_cell(std::string_view group, std::string_view table, std::string_view row,
                                   unsigned word = 0);
// The next gauge_register fails.
void gauge_fail_next_register();

// Platform answers that override the environment; reset with the clear call.
void set_batch_size(std::optional<uint32_t> size);
void set_sim_platform(std::optional<bool> sim);
void set_chvrf_cmd(std::optional<std::string> cmd);
void clear_overrides();

}  // namespace platform_test

#endif
