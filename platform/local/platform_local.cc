// Platform-local service stand-in: answers from the card's interface and from
// settings, delivered on the client's event loop.
#include "platform/platform_local.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mgd_timer.h"
#include "platform/tubo.h"
#include "platform/wheel.h"

namespace {

// Simulates a service client: requests are checked on the caller's thread, turned into
// heap-allocated events and answered later by callbacks on the loop thread. Immediate events
// travel through a channel and delayed ones wait on timer leaves; both end in Deliver, which picks
// the callback. Calls must come in order: connect, wait for its successful result, say hello, then
// register for the address or the node ID. A registration queues its result, followed by either
// the value or an error. Callers and the loop thread share the callbacks, connection state and
// pending leaves, so the handle's mutex covers them.
enum class Kind { kConnect, kAddrReg, kAddr, kNodeReg, kNode, kError };

struct Event {
  Kind kind;
  int status;
};

// An empty variable counts as unset and yields dflt.
std::string setting(const char* name, const char* dflt) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : dflt;
}

// Any unusable setting means no delay: "250ms" fails on the trailing text, "-5" wraps to a huge
// number, and 3600001 is over the limit, so all three give 0.
uint32_t delay_ms(const char* name) {
  const std::string v = setting(name, "0");
  char* end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n > 3600000) return 0;
  return static_cast<uint32_t>(n);
}

// The first IPv4 address of the configured interface (host order), or an errno.
int own_address(uint32_t& out) {
  const std::string iface = setting("PLATFORM_LOCAL_IFACE", "eth0");
  // Tells a missing interface (ENODEV) apart from one that exists without an IPv4 address
  // (EADDRNOTAVAIL).
  if (if_nametoindex(iface.c_str()) == 0) return ENODEV;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno != 0 ? errno : EIO;
  int rc = EADDRNOTAVAIL;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface entry with no address at all, so the null test must precede
    // the family test.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
    out = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    rc = out != 0 ? 0 : EADDRNOTAVAIL;
    break;
  }
  freeifaddrs(list);
  return rc;
}

// PLATFORM_NODE_ID as "RACK/SLOT/CPU", or an errno.
int own_nodeid(nodeid& out) {
  const char* v = getenv("PLATFORM_NODE_ID");
  if (v == nullptr || *v == '\0') return ENOENT;
  unsigned part[3];
  const char* p = v;
  for (int i = 0; i < 3; ++i) {
    // strtoul would accept leading blanks and signs, so a digit is required first; this also
    // rejects empty parts such as "1//3".
    if (*p < '0' || *p > '9') return EINVAL;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(p, &end, 10);
    if (errno != 0 || n > 255) return EINVAL;
    part[i] = static_cast<unsigned>(n);
    p = end;
    if (i < 2) {
      if (*p != '/') return EINVAL;
      ++p;
    }
  }
  // Rejects trailing text such as "1/2/3/". The output is written only after the whole text has
  // passed, so "1/2/3" gives rack 1, slot 2, cpu 3 and a bad text leaves it untouched.
  if (*p != '\0') return EINVAL;
  out.rack = part[0];
  out.slot = part[1];
  out.cpu = part[2];
  return 0;
}

}  // namespace

// The four members ahead of the mutex are set during creation and not reassigned afterwards, so
// both threads read them without locking.
struct platform_local_handle {
  wheel* loop = nullptr;
  void* ctx = nullptr;
  tubo_handle* chan = nullptr;
  mgd_timer_tree* tree = nullptr;

  std::mutex mu;  // guards everything below
  platform_local_connect_cb connect_cb = nullptr;
  platform_local_disconnect_cb disconnect_cb = nullptr;
  platform_local_error_cb error_cb = nullptr;
  platform_local_reg_cb addr_reg_cb = nullptr;
  platform_local_ip_addr_cb addr_cb = nullptr;
  platform_local_reg_cb node_reg_cb = nullptr;
  platform_local_nodeid_cb node_cb = nullptr;
  bool connecting = false;
  bool connected = false;
  // Set by the hello call and required by Register.
  bool greeted = false;
  std::vector<mgd_timer_leaf*> leaves;  // pending delayed deliveries

  // Once queued, the event belongs to the channel and is deleted by whoever takes it out; if
  // queuing fails it is still ours to delete.
  int Post(Kind kind, int status) {
    auto* e = new (std::nothrow) Event{kind, status};
    if (e == nullptr) return ENOMEM;
    const int rc = tubo_put(chan, e);
    if (rc != 0) delete e;
    return rc;
  }

  // With no delay the event uses the channel, whose FIFO order keeps it behind the registration
  // result posted just before.
  int PostAfter(Kind kind, uint32_t ms) {
    if (ms == 0) return Post(kind, 0);
    auto* e = new (std::nothrow) Event{kind, 0};
    if (e == nullptr) return ENOMEM;
    mgd_timer_leaf* leaf = mgd_timer_leaf_new(tree, nullptr, 0, e);
    if (leaf == nullptr) {
      delete e;
      return ENOMEM;
    }
    {
      std::lock_guard lock(mu);
      // The leaf is listed before it starts, because the loop thread may handle its expiry at once
      // and must find it there to remove it.
      leaves.push_back(leaf);
    }
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
    return mgd_timer_leaf_start(leaf, {ms / 1000, (ms % 1000) * 1000000u});
  }

  // Runs on the loop thread; callbacks are called without the mutex.
  void Deliver(const Event& e) {
    std::unique_lock lock(mu);
    switch (e.kind) {
      case Kind::kConnect: {
        connecting = false;
        connected = e.status == 0;
        // Callbacks are copied under the lock and called after unlocking, so a callback may call
        // back into setters or Register without deadlocking on the mutex. A null callback drops
        // the event.
        auto cb = connect_cb;
        lock.unlock();
        if (cb != nullptr) cb(this, e.status, ctx);
        return;
      }
      case Kind::kAddrReg:
      case Kind::kNodeReg: {
        auto cb = e.kind == Kind::kAddrReg ? addr_reg_cb : node_reg_cb;
        lock.unlock();
        if (cb != nullptr) cb(this, e.status, ctx);
        return;
      }
      case Kind::kError: {
        auto cb = error_cb;
        lock.unlock();
        if (cb != nullptr) cb(this, e.status);
        return;
      }
      case Kind::kAddr: {
        auto cb = addr_cb;
        auto err = error_cb;
        lock.unlock();
        platform_local_ip_addr rec{};
        uint32_t addr = 0;
        // The address is looked up again at delivery, so a change during the delay is seen, and a
        // lookup that now fails goes to the error callback instead.
        const int rc = own_address(addr);
        if (rc != 0) {
          if (err != nullptr) err(this, rc);
          return;
        }
        platform_local_ip_addr_set_addr(&rec, addr);
        // The record lives on this stack frame, so the callback must copy what it wants to keep.
        if (cb != nullptr) cb(this, &rec, ctx);
        return;
      }
      case Kind::kNode: {
        auto cb = node_cb;
        auto err = error_cb;
        lock.unlock();
        nodeid rec{};
        const int rc = own_nodeid(rec);
        if (rc != 0) {
          if (err != nullptr) err(this, rc);
          return;
        }
        if (cb != nullptr) cb(this, &rec, ctx);
        return;
      }
    }
  }

  static void OnChannel(tubo_handle* chan, void* arg) {
    auto* h = static_cast<platform_local_handle*>(arg);
    void* rec = nullptr;
    // Drains the channel completely; each event is freed after its delivery.
    while (tubo_get(chan, &rec) == 0) {
      std::unique_ptr<Event> e(static_cast<Event*>(rec));
      if (e) h->Deliver(*e);
    }
  }

  static void OnTimer(mgd_timer_tree* tree, void* arg) {
    auto* h = static_cast<platform_local_handle*>(arg);
    while (mgd_timer_leaf* leaf = mgd_timer_tree_first_expired(tree)) {
      std::unique_ptr<Event> e(static_cast<Event*>(mgd_timer_leaf_get_context(leaf)));
      {
        std::lock_guard lock(h->mu);
        // Unlisting the leaf before freeing it keeps destroy from freeing it a second time.
        h->leaves.erase(std::remove(h->leaves.begin(), h->leaves.end(), leaf), h->leaves.end());
      }
      // Freeing the leaf also lets the loop advance, since an expired leaf left in the tree would
      // be found again.
      mgd_timer_leaf_free(leaf);
      if (e) h->Deliver(*e);
    }
  }

  int Register(const platform_local_reg_req* req, uint32_t flags, bool address) {
    if (req == nullptr || flags != 0) return EINVAL;
    {
      std::lock_guard lock(mu);
      if (!connected) return ENOTCONN;
      if (!greeted) return EPROTO;
    }
    // This lookup only decides the status; the value found is discarded. A failed lookup still
    // returns 0 to the caller if both events are queued, and the errno arrives through the
    // callbacks.
    int status;
    if (address) {
      uint32_t addr = 0;
      status = own_address(addr);
    } else {
      nodeid id{};
      status = own_nodeid(id);
    }
    int rc = Post(address ? Kind::kAddrReg : Kind::kNodeReg, status);
    if (rc != 0) return rc;
    if (status != 0) return Post(Kind::kError, status);
    return PostAfter(address ? Kind::kAddr : Kind::kNode,
                     delay_ms(address ? "PLATFORM_LOCAL_ADDR_DELAY_MS" : "PLATFORM_LOCAL_NODEID_DELAY_MS"));
  }
};

extern "C" int platform_local_handle_create(platform_local_handle** out, wheel* loop, void* ctx) {
  if (out == nullptr || loop == nullptr) return EINVAL;
  auto h = std::unique_ptr<platform_local_handle>(new (std::nothrow) platform_local_handle);
  if (!h) return ENOMEM;
  h->loop = loop;
  h->ctx = ctx;
  int rc = tubo_handle_create(8, 0, 0, 0, &h->chan);
  if (rc != 0) return rc;
  h->tree = mgd_timer_tree_new(0, 0);
  if (h->tree == nullptr) {
    rc = errno != 0 ? errno : ENOMEM;
    tubo_handle_destroy(h->chan);
    return rc;
  }
  rc = wheel_attach_tubo_handle(loop, h->chan, &platform_local_handle::OnChannel, WHEEL_PRIO_NORMAL, h.get(), 0, 0);
  if (rc == 0) {
    rc = wheel_attach_tree_timer(loop, h->tree, &platform_local_handle::OnTimer, WHEEL_PRIO_NORMAL, h.get(), 0, 0);
    // The channel must be detached before the cleanup below frees it and the handle its handler
    // points to.
    if (rc != 0) wheel_attach_tubo_handle(loop, h->chan, nullptr, 0, nullptr, 0, 0);
  }
  if (rc != 0) {
    mgd_timer_tree_free(h->tree);
    tubo_handle_destroy(h->chan);
    return rc;
  }
  *out = h.release();
  return 0;
}

extern "C" void platform_local_handle_destroy(platform_local_handle* h) {
  if (h == nullptr) return;
  // Detaching comes first: it waits for a handler running on the loop thread, so the caller must
  // not hold a lock that a callback takes. After it, the leaves are walked without the mutex.
  wheel_attach_tubo_handle(h->loop, h->chan, nullptr, 0, nullptr, 0, 0);
  wheel_attach_tree_timer(h->loop, h->tree, nullptr, 0, nullptr, 0, 0);
  // Destroying a channel drops its records without freeing them, so the events left in it are
  // deleted here.
  void* rec = nullptr;
  while (tubo_get(h->chan, &rec) == 0) delete static_cast<Event*>(rec);
  tubo_handle_destroy(h->chan);
  for (mgd_timer_leaf* leaf : h->leaves) {
    delete static_cast<Event*>(mgd_timer_leaf_get_context(leaf));
    mgd_timer_leaf_free(leaf);
  }
  mgd_timer_tree_free(h->tree);
  delete h;
}

// Deliver reads the callback when an event is delivered, so a new one also applies to events
// already queued.
#define PLATFORM_LOCAL_SETTER(fn, member, type)          \
  extern "C" int fn(platform_local_handle* h, type cb) { \
    if (h == nullptr) return EINVAL;                     \
    std::lock_guard lock(h->mu);                         \
    h->member = cb;                                      \
    return 0;                                            \
  }
PLATFORM_LOCAL_SETTER(platform_local_set_connect_cb, connect_cb, platform_local_connect_cb)
PLATFORM_LOCAL_SETTER(platform_local_set_disconnect_cb, disconnect_cb, platform_local_disconnect_cb)
PLATFORM_LOCAL_SETTER(platform_local_set_error_cb, error_cb, platform_local_error_cb)
PLATFORM_LOCAL_SETTER(platform_local_set_ip_addr_reg_cb, addr_reg_cb, platform_local_reg_cb)
PLATFORM_LOCAL_SETTER(platform_local_set_ip_addr_cb, addr_cb, platform_local_ip_addr_cb)
PLATFORM_LOCAL_SETTER(platform_local_set_nodeid_reg_cb, node_reg_cb, platform_local_reg_cb)
PLATFORM_LOCAL_SETTER(platform_local_set_nodeid_cb, node_cb, platform_local_nodeid_cb)
#undef PLATFORM_LOCAL_SETTER

extern "C" int platform_local_connect(platform_local_handle* h, uint32_t flags) {
  if (h == nullptr || flags != 0) return EINVAL;
  const std::string refuse = setting("PLATFORM_LOCAL_REFUSE", "0");
  // "now" fails the call itself with no callback, whereas "1" lets the call succeed and reports
  // ECONNREFUSED through the connect callback.
  if (refuse == "now") return ECONNREFUSED;
  {
    std::lock_guard lock(h->mu);
    if (h->connecting || h->connected) return EALREADY;
    // Must be set before posting: the loop thread may deliver the result immediately and clear it,
    // and setting it later would leave the handle stuck in EALREADY.
    h->connecting = true;
  }
  const int status = refuse == "1" ? ECONNREFUSED : 0;
  const int rc = h->Post(Kind::kConnect, status);
  if (rc != 0) {
    std::lock_guard lock(h->mu);
    h->connecting = false;
  }
  return rc;
}

extern "C" int platform_local_client_hi(platform_local_handle* h, const platform_local_hello* hello) {
  if (h == nullptr || hello == nullptr || !platform_local_hello_has_client_name(hello) ||
      hello->client_name == nullptr || *hello->client_name == '\0') {
    return EINVAL;
  }
  std::lock_guard lock(h->mu);
  // Connected turns true on the loop thread when the result is delivered, so a hello sent right
  // after connect returns can still get ENOTCONN.
  if (!h->connected) return ENOTCONN;
  h->greeted = true;
  return 0;
}

extern "C" int platform_local_register_for_my_ip_address(platform_local_handle* h, const platform_local_reg_req* req,
                                                         uint32_t flags) {
  return h == nullptr ? EINVAL : h->Register(req, flags, true);
}

extern "C" int platform_local_register_for_my_nodeid(platform_local_handle* h, const platform_local_reg_req* req,
                                                     uint32_t flags) {
  return h == nullptr ? EINVAL : h->Register(req, flags, false);
}
