#pragma once
// The language-model client: one provider client per interface kind, each speaking its
// service's own wire protocol over the HTTP client it is given, and `Client`, the object callers
// hold over one of them.
//
//   "compat", "openai", "deepseek", "glm", "qwen", "openrouter", "ollama"
//       chat completions ("/chat/completions" under the base URL) with server-sent events;
//   "anthropic"  the Messages interface ("/v1/messages") with its typed server-sent events;
//   "gemini"     generateContent ("/v1beta/models/<model>:streamGenerateContent?alt=sse").
//
// A stream turns the service's events into `Event`s: block starts, text, reasoning and tool
// argument deltas, block ends with the complete block, usage, then one "done". Usage events
// carry the counts so far and come as soon as the service reports them (input tokens may come
// first); the last one holds the answer's counts. A tool call's arguments are the text the
// model wrote, never parsed and written again.
//
// The key function runs before every request and the key travels only in a header; it never
// appears in an error text. Cancelling the request's context ends a waiting `Stream` or
// `Next` at once with the context's error.
//
// Threads: a provider client and a `Client` may serve any number of calls at once from any
// threads (they hold no state that changes). A `Stream` belongs to the one thread that reads it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/llm/message.h"

namespace qv::net {
class Client;
}

namespace qv::llm {

// The end of a stream: `Stream::Next` after the last event.
inline constinit const Sentinel ErrEndOfStream{"llm: end of stream"};

// An HTTP transport that refuses to send a request (too large, or carrying what must not leave
// the machine) fails with an error matching this; the client then reports a request failure,
// not a network one.
inline constinit const Sentinel ErrRequestRefused{"llm: the request was refused before sending"};

// What kind of failure a `ClientError` reports.
enum class ErrorKind : uint8_t {
  Network,   // "network": the service could not be reached or the connection broke
  Timeout,   // "timeout": a deadline passed
  Canceled,  // "canceled": the caller cancelled
  Status,    // "status": the service answered with an HTTP error status
  Protocol,  // "protocol": the answer could not be understood
  Request,   // "request": the request could not be built or sent as asked
};

std::string_view ErrorKindText(ErrorKind k);

// A failure of a call, with the cause kept for Is and As.
class ClientError final : public ErrorValue {
 public:
  ClientError(ErrorKind kind, int status, std::string provider, std::string message, Error cause)
      : Kind(kind),
        Status(status),
        Provider(std::move(provider)),
        Message(std::move(message)),
        Cause(std::move(cause)) {}
  // "llm: <provider>: <message>" and, for a status, "HTTP <status>" in it.
  std::string Text() const override;
  std::vector<Error> Causes() const override;

  ErrorKind Kind;
  int Status;  // the HTTP status of a Status failure; 0 otherwise
  std::string Provider;
  std::string Message;  // what went wrong, or the service's own error message (shortened)
  Error Cause;          // the underlying failure (net, context), may be null
};

// The events of one streamed answer.
class Stream {
 public:
  virtual ~Stream() = default;
  // The next event; ErrEndOfStream after "done"; any other failure ends the stream (and every
  // later call repeats it).
  virtual Result<Event> Next() = 0;
  // Ends the transfer; later `Next` calls return ErrEndOfStream or the earlier failure.
  virtual Error Close() = 0;
};

struct ModelInfo {
  std::string ID;
  std::string Name;  // a display name when the service gives one
};

// A provider client: one configured service of one interface kind.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  virtual std::string Name() const = 0;
  // One answer, collected.
  virtual Result<Response> Chat(const Context& ctx, const Request& req) = 0;
  // A streamed answer; the stream is open once this returns (the service answered 2xx).
  virtual Result<std::unique_ptr<llm::Stream>> Stream(const Context& ctx, const Request& req) = 0;
};

// The optional role of a provider client that can list its service's models.
class ModelLister {
 public:
  virtual ~ModelLister() = default;
  virtual Result<std::vector<ModelInfo>> ListModels(const Context& ctx) = 0;
};

// Returns the key for the next request; an empty key sends no key header.
using KeyFunc = std::function<Result<std::string>(const Context& ctx)>;

struct ClientConfig {
  std::string Name;     // the client's name in events, errors and diagnostics
  std::string BaseURL;  // without a trailing "/"
  KeyFunc Key;          // null: no key
  // The HTTP client every request goes through; required. Its redirect policy is its own.
  std::shared_ptr<net::Client> HTTP;
  std::string UserAgent;  // empty: "quenlith-voice"
  std::vector<std::pair<std::string, std::string>> ExtraHeaders;
};

// The interface kinds, in a fixed order.
const std::vector<std::string_view>& ProviderKinds();

// A provider client of `kind` ("compat", "openai", "anthropic", …). Fails for an unknown kind,
// an empty name, a base URL that is not an absolute http or https URL, or no HTTP client.
Result<std::shared_ptr<ProviderClient>> NewProviderClient(std::string_view kind,
                                                          ClientConfig config);

// What callers hold: a provider client with the request checks every call shares.
class Client {
 public:
  explicit Client(std::shared_ptr<ProviderClient> provider) : provider_(std::move(provider)) {}

  std::string Name() const { return provider_->Name(); }
  ProviderClient& Provider() { return *provider_; }

  // A request needs a model and at least one message.
  Result<Response> Chat(const Context& ctx, const Request& req);
  Result<std::unique_ptr<llm::Stream>> Stream(const Context& ctx, const Request& req);
  // Whether the provider can list models; `ListModels` fails with ErrNoListing otherwise.
  bool CanListModels() const;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx);

 private:
  std::shared_ptr<ProviderClient> provider_;
};

inline constinit const Sentinel ErrNoListing{"llm: the provider cannot list models"};

// A client over `provider`; fails when it is null.
Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<ProviderClient> provider);

// Reads `stream` to its end and gathers the events into one answer: text, reasoning and tool
// arguments into blocks at their indexes, the last usage, the warnings in order, and the
// finish reason, provider and model of "done". A stream that ends without "done" fails.
// Does not close the stream.
Result<Response> Collect(llm::Stream& stream);

// The events a stream of `resp` would give: block start and end for each block, the warnings,
// the usage and "done".
std::vector<Event> ResponseEvents(const Response& resp);

}  // namespace qv::llm
