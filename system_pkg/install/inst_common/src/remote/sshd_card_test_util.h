// Test support for calls over ssh: a real sshd in a card of the multi-card bed
// with keys the test makes, and the calling thread moved into another card's
// network namespace. Needs a private mount namespace with tmpfs over "/root".
#ifndef INST_REMOTE_SSHD_CARD_TEST_UTIL_H
#define INST_REMOTE_SSHD_CARD_TEST_UTIL_H

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testbed.h"

namespace inst_test {

// Makes root's client key and authorises it for the sshd of StartSshd. "" on
// success.
inline std::string MakeSshClientKey() {
  namespace fs = std::filesystem;
  fs::remove_all("/root/.ssh");
  fs::create_directories("/root/.ssh");
  if (system("ssh-keygen -q -t ed25519 -N '' -f /root/.ssh/id_ed25519") != 0) return "ssh-keygen failed";
  fs::copy_file("/root/.ssh/id_ed25519.pub", "/root/authorized_keys", fs::copy_options::overwrite_existing);
  // sshd insists on its privilege-separation directory.
  mkdir("/run/sshd", 0755);
  return "";
}

// (Re)starts sshd in the card with a new host key, on the card's address and
// port 22; nullptr when it does not come up.
inline std::unique_ptr<testbed::CardProcess> StartSshd(testbed::Bed& bed, int card) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  fs::remove("/root/ssh_host_key");
  fs::remove("/root/ssh_host_key.pub");
  if (system("ssh-keygen -q -t ed25519 -N '' -f /root/ssh_host_key") != 0) return nullptr;
  std::ofstream("/root/sshd_config") << "ListenAddress " << bed.Address(card)
                                     << "\nPort 22\nHostKey /root/ssh_host_key\n"
                                        "AuthorizedKeysFile /root/authorized_keys\n"
                                        "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n";
  auto sshd =
      bed.Start(card, {"/usr/sbin/sshd", "-D", "-e", "-f", "/root/sshd_config"}, testbed::StartOptions().MergeStderr());
  if (!sshd->WaitFor("Server listening", 10s).has_value()) return nullptr;
  return sshd;
}

// The calling thread in the card's network namespace while the object lives.
class InCardNetwork {
 public:
  InCardNetwork(testbed::Bed& bed, int card) {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = open(("/run/netns/" + bed.Namespace(card)).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
  }
  ~InCardNetwork() {
    if (entered_) (void)setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  InCardNetwork(const InCardNetwork&) = delete;
  InCardNetwork& operator=(const InCardNetwork&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace inst_test

#endif
