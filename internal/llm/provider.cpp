// Provider construction: key functions, the egress transport with its bounded answer bodies,
// and the failure classification.

#include "internal/llm/provider.h"

#include <cerrno>
#include <cstdlib>

#include "internal/base/gofmt.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/net/http.h"
#include "internal/security/digest.h"
#include "internal/security/egress.h"
#include "internal/settings/errors.h"
#include "internal/settings/keystore.h"

namespace qv::llm {
namespace {

constinit const Sentinel errBodyTooLarge{"llm: provider request body is over the size limit"};
constinit const Sentinel errEndpointCredential{
    "llm: the endpoint contains a registered credential"};

// A refusal that the client reports as a request failure, keeping `cause` for Is.
Error refused(const Error& cause) {
  // The text stays the cause's, while both the cause and ErrRequestRefused match under Is.
  return WrapText(cause.Text(), {cause, Error(ErrRequestRefused)});
}

// An answer body that fails once it passes `maxTotal` bytes or holds a line longer than
// `maxLine` bytes.
class BoundedBody final : public net::BodyReader {
 public:
  BoundedBody(std::unique_ptr<net::BodyReader> inner, size_t maxTotal, size_t maxLine)
      : inner_(std::move(inner)), maxTotal_(maxTotal), maxLine_(maxLine) {}

  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = inner_->Read(buf, n);
    if (!got) return got;
    total_ += *got;
    // The total is checked after the whole read is added, so a read that crosses the limit fails
    // even though its bytes were already copied into buf.
    if (total_ > maxTotal_) return errResponseTooLarge;
    for (size_t i = 0; i < *got; ++i) {
      // line_ carries over between reads, so a line split across reads is counted as one. When
      // maxLine_ equals maxTotal_, as for non-event answers, line_ cannot pass it before total_
      // does, so only the total limit applies.
      if (buf[i] == '\n') {
        line_ = 0;
      } else if (++line_ > maxLine_) {
        return errResponseTooLarge;
      }
    }
    return got;
  }

  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<net::BodyReader> inner_;
  size_t total_ = 0;
  size_t line_ = 0;
  const size_t maxTotal_;
  const size_t maxLine_;
};

// Every request body is bounded and checked by the egress before it leaves; every answer body
// is bounded.
class EgressTransport final : public net::Transport {
 public:
  EgressTransport(std::shared_ptr<security::Egress> egress, std::shared_ptr<net::Transport> next)
      : egress_(std::move(egress)), next_(std::move(next)) {}

  Result<std::unique_ptr<net::Response>> RoundTrip(const Context& ctx,
                                                   const net::Request& in) override {
    const net::Request* req = &in;
    // The copy is used only when the body streams through Producer; otherwise the incoming request
    // goes on as is.
    net::Request copy;
    if (in.Producer) {
      copy = in;
      copy.Producer = nullptr;
      copy.Body.clear();
      char buf[65536];
      // Draining stops as soon as the body passes maxWireBody, so at most one 64 KiB chunk beyond
      // the limit is buffered before the refusal below.
      while (copy.Body.size() <= maxWireBody) {
        Result<size_t> n = in.Producer(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) break;
        copy.Body.append(buf, *n);
      }
      // ContentLength follows the drained size because the copy no longer streams its body.
      copy.ContentLength = static_cast<int64_t>(copy.Body.size());
      req = &copy;
    }
    // The limit holds with or without an egress: a model request is never this large.
    if (req->Body.size() > maxWireBody) return refused(errBodyTooLarge);
    // An empty body, as on a GET, skips the egress check.
    if (egress_ && !req->Body.empty()) {
      if (Error err = egress_->CheckSerializedRequest(req->Body)) return refused(err);
    }
    Result<std::unique_ptr<net::Response>> res = next_->RoundTrip(ctx, *req);
    if (!res) return res;
    net::Response& resp = **res;
    if (resp.Body) {
      // Event streams get the per-line bound of 262,144 bytes. Any other answer gets a line bound
      // equal to its total, so only the total bound counts.
      bool events = resp.Headers.Get("Content-Type").find("text/event-stream") != std::string::npos;
      resp.Body = std::make_unique<BoundedBody>(std::move(resp.Body), maxResponseBytes,
                                                events ? maxLineBytes : maxResponseBytes);
    }
    return res;
  }

  void Close() override { next_->Close(); }

 private:
  std::shared_ptr<security::Egress> egress_;
  std::shared_ptr<net::Transport> next_;
};

// Redact reporting a change means the endpoint contains a secret the egress already knows; with no
// egress nothing is found.
bool endpointHoldsSecret(security::Egress* egress, std::string_view endpoint) {
  return egress != nullptr && egress->Redact(endpoint).changed;
}

}  // namespace

std::shared_ptr<net::Client> newHTTPClient(std::shared_ptr<security::Egress> egress) {
  net::ClientOptions opts;
  opts.Transport = std::make_shared<EgressTransport>(std::move(egress), net::NewTransport());
  opts.CheckRedirect = nullptr;  // a redirect is the answer
  return std::make_shared<net::Client>(std::move(opts));
}

std::string newSessionID() {
  unsigned char bytes[17];
  // Without a random source a session id cannot be made; an all-zero id would link sessions, so
  // stop rather than go on.
  if (RandomBytes(bytes)) std::abort();
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id = "ses_";
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // Each byte adds 8 bits, and every full 5 bits become one character, leaving fewer than 5. So
    // only the low 13 bits of acc matter, and its overflow is harmless. 17 bytes give 136 bits,
    // enough for 27 characters; the size check stops at "ses_" plus 26.
    while (bits >= 5 && id.size() < 4 + 26) {
      bits -= 5;
      id.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  return id;
}

std::string providerName(const Provider& row, std::string_view endpoint) {
  // Only the custom row is named from its endpoint, so custom clients at different endpoints are
  // told apart by the hash prefix.
  if (row.ID != "custom") return row.Name;
  return "custom:" + security::sha256Hex(endpoint).substr(0, 8);
}

KeyFunc fixedKey(std::string key) {
  return [key = std::move(key)](const Context&) -> Result<std::string> { return key; };
}

KeyFunc keyFunc(std::string_view id, std::string endpoint, std::shared_ptr<settings::KeyStore> keys,
                std::shared_ptr<security::Egress> egress) {
  auto [row, ok] = LookupProvider(id);
  if (!ok) {
    Error err = New(Cat("llm: unknown provider ", Quote(id)));
    return [err](const Context&) -> Result<std::string> { return err; };
  }
  // A row with no key rule never touches the store.
  if (!row.NeedsKey && !row.KeyOptional && !row.AccountKey) return fixedKey("");
  bool required = row.NeedsKey || row.AccountKey;
  return [required, endpoint = std::move(endpoint), keys = std::move(keys),
          egress = std::move(egress)](const Context&) -> Result<std::string> {
    auto missing = [required]() -> Result<std::string> {
      if (required) return Errorf("llm: %w", Error(settings::ErrKeyNotFound));
      return std::string();
    };
    // These checks run at each call, so a key changed in the store is used by the next request.
    if (!keys) return ErrKeyUnavailable;
    Result<std::string> key = keys->Get();
    if (!key) {
      // Only not-found counts as missing; any other store failure reports ErrKeyUnavailable, for
      // optional rows too.
      if (Is(key.error(), settings::ErrKeyNotFound)) return missing();
      return ErrKeyUnavailable;
    }
    // A blank key counts as missing, but a non-blank key is returned untrimmed.
    if (TrimSpace(*key).empty()) return missing();
    if (egress) {
      // The key is registered before the endpoint check, so the egress knows it from then on even
      // when this call is refused.
      egress->AddSecret(*key);
      if (endpointHoldsSecret(egress.get(), endpoint)) return Error(errEndpointCredential);
    }
    return key;
  };
}

Result<std::shared_ptr<ProviderClient>> buildProvider(const Profile& profile, KeyFunc key,
                                                      std::shared_ptr<security::Egress> egress) {
  auto [row, ok] = LookupProvider(profile.Provider);
  if (!ok) return New(Cat("llm: unknown provider ", Quote(profile.Provider)));
  // Only secrets the egress already knows are caught here; a key first read by the key function is
  // checked again at that call.
  if (endpointHoldsSecret(egress.get(), profile.Endpoint)) return Error(errEndpointCredential);
  ClientConfig cfg;
  cfg.Name = providerName(row, profile.Endpoint);
  cfg.BaseURL = profile.Endpoint;
  cfg.HTTP = newHTTPClient(std::move(egress));
  cfg.Key = std::move(key);
  cfg.UserAgent = profile.UserAgent;
  if (!profile.SessionHeader.empty()) {
    // One session id per built client, so every request of this client carries the same value.
    cfg.ExtraHeaders.emplace_back(profile.SessionHeader, newSessionID());
  }
  Result<std::shared_ptr<ProviderClient>> p = NewProviderClient(row.Adapter, std::move(cfg));
  if (!p) return Errorf("llm: provider: %w", p.error());
  return p;
}

Result<std::shared_ptr<ProviderClient>> NewProvider(const Profile& profile,
                                                    std::shared_ptr<settings::KeyStore> keys,
                                                    std::shared_ptr<security::Egress> egress) {
  if (!keys) return New("llm: key store is required");
  KeyFunc key = keyFunc(profile.Provider, profile.Endpoint, std::move(keys), egress);
  return buildProvider(profile, std::move(key), std::move(egress));
}

Error classify(const Error& err) {
  if (!err) return nullptr;
  // Cancellation and deadlines are checked first, so a wrapped cancellation reports as ErrCanceled
  // whatever else is in its chain.
  if (Is(err, ErrCanceled)) return ErrCanceled;
  if (Is(err, ErrDeadlineExceeded)) return ErrDeadlineExceeded;
  if (Is(err, ErrKeyUnavailable)) return ErrKeyUnavailable;
  if (Is(err, settings::ErrKeyNotFound)) return Errorf("llm: %w", Error(settings::ErrKeyNotFound));
  // This runs before the ClientError check, so an oversized answer counts as a model failure
  // whatever client kind wraps it.
  if (Is(err, errResponseTooLarge)) return ErrModelFailed;
  if (const ClientError* ce = As<ClientError>(err)) {
    switch (ce->Kind) {
      case ErrorKind::Network:
        return ErrUnreachable;
      case ErrorKind::Timeout:
        return ErrDeadlineExceeded;
      case ErrorKind::Canceled:
        return ErrCanceled;
      default:
        // Any other kind becomes a StatusError when it carries a status; with Status 0 it leaves
        // the switch and ends as ErrModelFailed.
        if (ce->Status != 0) return MakeError<StatusError>(ce->Status);
    }
  }
  return ErrModelFailed;
}

}  // namespace qv::llm
