/*
 * Resolves host names through glibc's getaddrinfo_a with a thread notification, so a caller can
 * stop waiting when its context ends while the lookup runs on. Each Lookup holds a shared_ptr to
 * itself that the completion notice releases, which keeps its buffers alive past an abandoned
 * wait. The notice fills in status and addresses before setting done. DirectDialer splits
 * "host:port", resolves the host and passes every address on, refusing an empty list.
 */
#include "internal/net/dial.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "internal/base/sync.h"

namespace qv::net {
namespace {

// One asynchronous lookup. It owns itself until glibc reports completion, so a caller that
// gives up early never frees what the lookup still writes to.
struct Lookup {
  // ar_name points into this string, so the string must outlive the lookup.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  gaicb* list[1] = {&cb};
  sigevent sev{};
  Event done;
  std::shared_ptr<Lookup> self;  // released by the completion notice
  int status = 0;                // set before done
  std::vector<IPAddr> addrs;     // set before done

  // Runs on a thread that glibc starts; moving self into keep holds the Lookup alive to the end of
  // this function even after the caller has gone.
  static void notify(sigval v) {
    auto* l = static_cast<Lookup*>(v.sival_ptr);
    std::shared_ptr<Lookup> keep = std::move(l->self);
    l->status = gai_error(&l->cb);
    if (l->status == 0) {
      for (addrinfo* ai = l->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
        IPAddr ip;
        if (ai->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
          ip.is4 = true;
          std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
          std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
          // A nonzero IPv6 scope id becomes the zone, written as its decimal number.
          if (sa->sin6_scope_id != 0) ip.zone = std::to_string(sa->sin6_scope_id);
        } else {
          continue;
        }
        bool seen = false;
        // Duplicate addresses are kept once, in first-seen order.
        for (const IPAddr& a : l->addrs) seen = seen || a == ip;
        if (!seen) l->addrs.push_back(ip);
      }
      freeaddrinfo(l->cb.ar_result);
      l->cb.ar_result = nullptr;
    }
    l->done.Set();
  }
};

}  // namespace

Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, std::string_view host) {
  // An IP literal returns at once, even when the context has already ended.
  if (auto ip = ParseIP(host)) return std::vector<IPAddr>{*ip};
  if (Error err = ctx.Err()) return err;
  auto l = std::make_shared<Lookup>();
  l->host = std::string(host);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  l->sev.sigev_notify = SIGEV_THREAD;
  l->sev.sigev_notify_function = &Lookup::notify;
  // A raw pointer, valid because self holds a reference until notify takes it.
  l->sev.sigev_value.sival_ptr = l.get();
  l->self = l;
  if (int rc = getaddrinfo_a(GAI_NOWAIT, l->list, 1, &l->sev); rc != 0) {
    // The request was not queued, so no notice will release self; it is dropped here.
    l->self.reset();
    return New("lookup " + l->host + ": " + gai_strerror(rc));
  }
  // When the context ends first this returns at once; the lookup keeps running and notify frees
  // it.
  if (Error err = l->done.Wait(ctx)) return err;
  if (l->status != 0) {
    std::string why = l->status == EAI_NONAME ? "no such host" : gai_strerror(l->status);
    return New("lookup " + l->host + ": " + why);
  }
  return std::move(l->addrs);
}

Resolver SystemResolver() { return &LookupIPAddr; }

DialFunc DirectDialer(Resolver resolver) {
  if (!resolver) resolver = SystemResolver();
  // The network argument is not consulted.
  return [resolver](const Context& ctx, std::string_view /*network*/,
                    std::string_view address) -> Result<std::vector<IPAddr>> {
    auto hp = SplitHostPort(address);
    if (!hp) return hp.error();
    auto addrs = resolver(ctx, hp->first);
    if (!addrs) return addrs.error();
    if (addrs->empty()) return New("no address for " + hp->first);
    return addrs;
  };
}

}  // namespace qv::net
