// bed_holder: holds a bed of its own for the tests of the bed's teardown.
//
// Brings up a bed of one card, starts `sleep` inside it, sets a loss rule on
// it, mounts a tmpfs in its storage, and leaves a file and a shared-memory
// object behind. Prints "bed NAME", "child PID" and
// "ready", then reads one command from stdin and ends that way:
//   return   leaves main normally       exit    calls std::exit(3)
//   abort    calls std::abort()         throw   lets an exception escape
// or waits there to be killed by a signal.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "testbed.h"

int main() {
  testbed::Bed bed(1);
  auto child = bed.Start(0, {"sleep", "1000"});
  bed.SetLoss(0, 50, testbed::Direction::kBoth);
  bed.MountTmpfs(0, "1M");
  std::ofstream(bed.StorageDir(0) / "file") << "data\n";
  int shm = shm_open((bed.ShmPrefix(0) + "object").c_str(), O_CREAT | O_RDWR, 0600);
  if (shm < 0) {
    std::perror("shm_open");
    return 1;
  }
  close(shm);
  std::cout << "bed " << bed.name() << "\nchild " << child->pid() << "\nready" << std::endl;

  std::string command;
  std::getline(std::cin, command);
  if (command == "exit") std::exit(3);
  if (command == "abort") std::abort();
  if (command == "throw") throw std::runtime_error("escaped");
  return 0;
}
