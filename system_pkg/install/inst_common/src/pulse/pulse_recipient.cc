// Recipients: a pipe whose read end an event loop watches, and the list of
// contexts pulsed to it. Senders on any thread push onto the list with an atomic
// compare-and-swap and write one byte; the loop thread takes the whole list with
// one atomic exchange, so neither side ever waits for the other.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/std_fds.h"
#include "inst_pulse.h"
#include "instcomm_log.h"
#include "instcomm_status.h"
#include "platform/wheel.h"
#include "pulse_check.h"
#include "base/c_boundary.h"

namespace {

std::atomic_ref<inst_pulse_ctx_node*> Head(inst_pulse_recipient* r) {
  return std::atomic_ref<inst_pulse_ctx_node*>(r->head);
}

void PushPending(inst_pulse_recipient* r, void* ctx) {
  auto* new_head = static_cast<inst_pulse_ctx_node*>(malloc(sizeof(inst_pulse_ctx_node)));
  INST_PULSE_CHECK_ALLOC(new_head);
  new_head->ctx = ctx;
  auto head = Head(r);
  inst_pulse_ctx_node* old = head.load(std::memory_order_relaxed);
  do {
    new_head->next = old;
  } while (!head.compare_exchange_weak(old, new_head, std::memory_order_release, std::memory_order_relaxed));
}

// Runs on the loop thread whenever the read end is readable.
void inst_pulse_reader_cb(int fd, uint16_t, void* arg) {
  auto* r = static_cast<inst_pulse_recipient*>(arg);
  // Empty the pipe first: a pulse pushed after the exchange below then still has
  // its byte in the pipe and brings the next wake-up. Bytes left over (more than
  // one read holds) only cause an empty wake-up.
  char bytes[4096];
  while (::read(fd, bytes, sizeof bytes) < 0 && errno == EINTR) {
  }
  inst_pulse_ctx_node* taken = Head(r).exchange(nullptr, std::memory_order_acquire);
  if (taken == nullptr) return;
  const uint32_t n = inst_pulse_ctx_list_size(taken);
  auto* ctxs = static_cast<void**>(malloc(sizeof(void*) * n));
  INST_PULSE_CHECK_ALLOC(ctxs);
  uint32_t i = 0;
  for (inst_pulse_ctx_node* node = taken; node != nullptr; node = node->next) ctxs[i++] = node->ctx;
  inst_pulse_ctx_list_clean(&taken);
  // The list holds the newest first: deliver from the end for oldest first.
  void (*const callback)(void*) = r->callback;
  for (uint32_t k = n; k > 0; --k) callback(ctxs[k - 1]);
  free(ctxs);
}

}  // namespace

extern "C" uint64_t inst_pulse_recipient_create(wheel* loop, void (*callback)(void* ctx), inst_pulse_recipient** out) {
  const inst::ExportedCall exported;
  instcomm_log("Creating a recipient object.\n");
  if (loop == nullptr || callback == nullptr || out == nullptr) return instcomm_status_error(INSTCOMM_E_FAILED);
  auto* recipient_l = static_cast<inst_pulse_recipient*>(calloc(1, sizeof(inst_pulse_recipient)));
  INST_PULSE_CHECK_ALLOC(recipient_l);
  recipient_l->callback = callback;
  recipient_l->loop = loop;
  int fds[2];
  // Both ends non-blocking: a full pipe already holds a pending wake-up, so a
  // sender that finds it full has nothing more to do.
  const int rc = ::pipe2(fds, O_CLOEXEC | O_NONBLOCK);
  if (rc != 0) {
    instcomm_log("Failed to create a pipe. Error code: %d.\n", rc);
    free(recipient_l);
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  recipient_l->read_fd = fds[0];
  recipient_l->write_fd = fds[1];
  if (wheel_attach_fd(loop, recipient_l->read_fd, 0, inst_pulse_reader_cb, 2, 0, recipient_l, 0) != 0) {
    instcomm_log("Failed to attach the read end of a pipe to the WHEEL provided.\n");
    ::close(fds[0]);
    ::close(fds[1]);
    free(recipient_l);
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  *out = recipient_l;
  return 0;
}

extern "C" uint64_t inst_pulse_send(inst_pulse_recipient* recipient, void* ctx) {
  const inst::ExportedCall exported;
  instcomm_log("Sending a pulse to recipient at %p.\n", static_cast<void*>(recipient));
  if (recipient == nullptr) {
    instcomm_log("Cannot send a pulse to a NULL recipient.\n");
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  PushPending(recipient, ctx);
  const char byte = 0;
  ssize_t n;
  do {
    n = ::write(recipient->write_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) {
    instcomm_log("Failed to write into the pipe. Error code: %d\n", static_cast<int>(n));
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  return 0;
}

extern "C" inst_pulse_recipient** inst_pulse_recipient_destroy(inst_pulse_recipient** holder) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (holder == nullptr) return holder;
  inst_pulse_recipient* r = *holder;
  if (r != nullptr) {
    (void)wheel_disable_fd(r->loop, r->read_fd);
    ::close(r->read_fd);
    ::close(r->write_fd);
    inst_pulse_ctx_list_clean(&r->head);
    free(r);
  }
  *holder = nullptr;
  return holder;
}
