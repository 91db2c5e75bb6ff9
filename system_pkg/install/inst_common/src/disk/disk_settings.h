// Timing of the disk helpers that tests shorten.
#ifndef INST_DISK_DISK_SETTINGS_H
#define INST_DISK_DISK_SETTINGS_H

#include <chrono>

namespace inst::disk {

// Pause between two checks for disk1 (2 s).
std::chrono::milliseconds Disk1RetryPause();

namespace testing {
void SetDisk1RetryPause(std::chrono::milliseconds pause);
}  // namespace testing

}  // namespace inst::disk

#endif
