// The client: redirect policy and overall time limit over a transport.

#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/net/errors.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace qv::net {
namespace {

// These five statuses are followed; any other status, 300 and 304 included, reaches the caller as
// an ordinary answer.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ends the client's time limit when the body is done with.
class TimedBody final : public BodyReader {
 public:
  // Takes ownership of the inner body and of the cancel function of the client's time limit.
  TimedBody(std::unique_ptr<BodyReader> inner, CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~TimedBody() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  // Cancels at most once: cancel_ is cleared after the call, so a Close followed by the
  // destructor's Close ends the limit only once.
  void Close() override {
    inner_->Close();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  CancelFunc cancel_;
};

// Reads a little of a body that is about to be dropped, so a short one leaves its connection
// reusable; a long one is simply cut.
void discard(Response& resp) {
  char buf[4096];
  // At most two reads of up to 4096 bytes each, stopping early on an error or end of body;
  // anything past 8192 bytes is left unread before Close.
  for (int i = 0; i < 2; ++i) {
    Result<size_t> r = resp.Body->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
  }
  resp.Body->Close();
}

// Only host names are compared, case-insensitively; scheme and port play no part.
bool sameHost(const URL& a, const URL& b) { return EqualFold(a.Hostname(), b.Hostname()); }

}  // namespace

RedirectFunc FollowRedirects(int max) {
  return [max](const Request&, const std::vector<Request>& via) -> Error {
    // via holds every request already sent, including the one whose redirect is being judged. With
    // max 3 the first redirect sees 1, the second 2 and the third 3, so the chain stops after
    // three requests.
    if (static_cast<int>(via.size()) >= max) {
      return New("net: stopped after " + std::to_string(max) + " redirects");
    }
    return nullptr;
  };
}

// A default transport and the real clock are filled in here, so Do uses both without null checks.
Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Transport) opts_.Transport = NewTransport();
  if (opts_.clock == nullptr) opts_.clock = &RealClock();
}

std::unique_ptr<Client> NewClient(ClientOptions opts) {
  return std::make_unique<Client>(std::move(opts));
}

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, const Request& req) {
  Context rctx = ctx;
  CancelFunc cancel;
  // A zero or negative Timeout means no limit and leaves cancel empty. The one deadline spans
  // every hop and, through TimedBody, the final body.
  if (opts_.Timeout > Duration::zero()) {
    std::tie(rctx, cancel) = WithTimeout(ctx, opts_.Timeout, *opts_.clock);
  }
  // Every error path goes through here so the time limit is released; on success the limit is
  // handed to the body instead.
  auto fail = [&](Error err) -> Result<std::unique_ptr<Response>> {
    if (cancel) cancel();
    return err;
  };

  Request cur = req;
  std::vector<Request> via;
  for (;;) {
    auto res = opts_.Transport->RoundTrip(rctx, cur);
    if (!res) return fail(res.error());
    std::unique_ptr<Response> resp = std::move(*res);
    auto answer = [&]() -> Result<std::unique_ptr<Response>> {
      // The limit ends when the caller closes or destroys the body, not when Do returns, so a
      // stalled body read still fails at the deadline.
      if (cancel) resp->Body = std::make_unique<TimedBody>(std::move(resp->Body), cancel);
      return std::move(resp);
    };
    if (!isRedirect(resp->Status) || !opts_.CheckRedirect) return answer();
    std::string location = resp->Headers.Get("Location");
    if (location.empty()) return answer();

    auto base = ParseURL(cur.URL);
    auto loc = ParseURL(location);
    std::string where = "net: " + cur.Method + " " + Quote(base ? base->Redacted() : cur.URL);
    if (!base || !loc) {
      discard(*resp);
      return fail(New(where + ": failed to parse Location header " + Quote(location)));
    }
    // A relative Location such as "/to" is resolved against the URL just requested.
    URL nextURL = ResolveReference(*base, *loc);
    Request next;
    next.URL = nextURL.String();
    next.Method = cur.Method;
    // 307 and 308 resend the same method and body; 301, 302 and 303 turn anything but GET or HEAD
    // into a bodiless GET, whose content headers are dropped below.
    bool keepBody = resp->Status == 307 || resp->Status == 308;
    if (!keepBody) {
      if (cur.Method != "GET" && cur.Method != "HEAD") next.Method = "GET";
    } else {
      // The 3xx is returned before the policy is asked, with its body unread.
      if (cur.Producer) return answer();  // a streamed body cannot be sent again
      next.Body = cur.Body;
    }
    bool crossHost = !sameHost(*base, nextURL);
    for (const auto& [name, value] : cur.Headers.Fields()) {
      if (!keepBody && (EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length"))) {
        continue;
      }
      // Credentials belong to the host they were meant for.
      if (crossHost && (EqualFold(name, "Authorization") || EqualFold(name, "Cookie") ||
                        EqualFold(name, "Cookie2") || EqualFold(name, "Www-Authenticate"))) {
        continue;
      }
      next.Headers.Add(name, value);
    }
    // The current request is added before the policy call, so via.size() counts this hop.
    via.push_back(cur);
    Error verdict = opts_.CheckRedirect(next, via);
    if (Is(verdict, ErrUseLastResponse)) return answer();
    // Each redirect that is followed or refused has its body drained and closed first.
    discard(*resp);
    if (verdict) return fail(Wrap(verdict, where));
    cur = std::move(next);
  }
}

}  // namespace qv::net
