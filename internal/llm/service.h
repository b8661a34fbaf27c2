#pragma once
// What every provider client shares: sending one request to its service with the key, user
// agent and extra headers, turning failures into `ClientError`s, the reader of server-sent
// events, and the stream skeleton that each protocol fills with its own event handling.
//
// Private to the package. A `Service` is immutable after construction and serves calls from
// any thread; an `EventStream` belongs to its reader.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/llm/client.h"
#include "internal/net/http.h"

namespace qv::llm {

// How a service takes its key.
enum class AuthStyle : uint8_t {
  Bearer,     // "Authorization: Bearer <key>"
  XAPIKey,    // "x-api-key: <key>"
  GoogAPIKey  // "x-goog-api-key: <key>"
};

// A 2xx answer whose body is still to be read.
struct Answer {
  // Keeps the transport alive while the body is read, even when the provider client that
  // made the call is gone.
  std::shared_ptr<net::Client> http;
  std::unique_ptr<net::Response> resp;
  std::string key;  // the key sent, so failures can keep it out of their texts
};

class Service {
 public:
  Service(ClientConfig cfg, AuthStyle auth, std::vector<std::pair<std::string, std::string>> fixed);

  const std::string& name() const { return cfg_.Name; }
  const std::string& baseURL() const { return cfg_.BaseURL; }

  // Sends `body` (empty for GET) to `url` and returns the 2xx answer; every other outcome is a
  // failure: the key function's own error, a `ClientError` of kind Status with the service's
  // message, or one of kind Network, Timeout, Canceled or Request.
  Result<Answer> send(const Context& ctx, std::string_view method, const std::string& url,
                      std::string body, bool stream) const;

  // A GET whose JSON answer is read whole (at most `limit` bytes).
  Result<std::string> getJSON(const Context& ctx, const std::string& url, size_t limit) const;

  Error failure(ErrorKind kind, std::string message, Error cause = nullptr,
                std::string_view key = {}) const;

 private:
  ClientConfig cfg_;
  AuthStyle auth_;
  std::vector<std::pair<std::string, std::string>> fixed_;  // headers the protocol needs
};

// The failure of a transfer (connect, send, read) as a ClientError of the fitting kind.
Error transferFailure(const std::string& provider, const Error& cause);

// The longest line of an event stream the reader takes (a bound on memory; the transport of
// the provider construction holds lines to much less).
inline constexpr size_t maxStreamLine = size_t{4} << 20;
inline constinit const Sentinel errStreamLine{"llm: an event stream line is too long"};

// Reads server-sent events from a body: "event:" and "data:" fields (several data lines joined
// with line feeds), comments and other fields skipped, an event dispatched at a blank line or
// at the end of the body.
class SSEReader {
 public:
  SSEReader(net::BodyReader* body, size_t maxLine) : body_(body), maxLine_(maxLine) {}

  // true with the next event; false at the end of the body.
  Result<bool> Next(std::string* event, std::string* data);

 private:
  Result<bool> line(std::string_view* out);

  net::BodyReader* body_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The blocks of one answer as they grow, and the events that report it: start, deltas, end.
class BlockBook {
 public:
  explicit BlockBook(std::deque<Event>* out) : out_(out) {}

  // Starts a block and returns its index.
  int Start(Block b);
  // Text or reasoning text of block i.
  void AppendText(int i, std::string_view piece);
  void AppendArgs(int i, std::string_view piece);
  // Ends block i with its complete form; a block ends once.
  void End(int i);
  void EndAll();
  Block& At(int i) { return blocks_[static_cast<size_t>(i)]; }
  bool Valid(int i) const { return i >= 0 && static_cast<size_t>(i) < blocks_.size(); }
  bool Open(int i) const { return Valid(i) && open_[static_cast<size_t>(i)]; }
  bool AnyToolUse() const;

  // Text that flows in pieces of one kind at a time (text or reasoning): appends to the open
  // flowing block of that kind, or ends it and starts another. Returns the block's index.
  int Flow(BlockType t, std::string_view piece);
  // Ends the flowing block, if any.
  void EndFlow();
  int flowIndex() const { return flow_; }

 private:
  std::deque<Event>* out_;
  std::vector<Block> blocks_;
  std::vector<bool> open_;
  int flow_ = -1;
};

// A stream of server-sent events turned into `Event`s by a protocol.
class EventStream : public llm::Stream {
 public:
  // The warnings about what the request left out come first.
  EventStream(Context ctx, Answer answer, const Service& svc, std::string model,
              std::vector<Warning> warnings);
  ~EventStream() override;

  Result<Event> Next() final;
  Error Close() final;

 protected:
  // One event of the service; pushes events or fails (ending the stream).
  virtual Error onEvent(std::string_view name, std::string_view data) = 0;
  // The body ended; pushes the last events and calls `finish`, or fails.
  virtual Error onEnd() = 0;

  // After the queued events, the stream ends; the rest of the body is not read.
  void finish() { finished_ = true; }
  void push(Event e) { out_.push_back(std::move(e)); }
  Error protocolError(std::string message) const;
  Error serviceError(int status, std::string message) const;
  // The body ended before the protocol's last event: a broken connection.
  Error cutShort() const;
  // Reports the token counts so far (when they changed).
  void reportUsage(const Usage& u);
  // Ends every open block and pushes "done".
  void complete(std::string reason, std::string raw);
  bool finishedAlready() const { return finished_; }

  std::deque<Event> out_;
  BlockBook book_{&out_};
  Usage usage_;
  bool haveUsage_ = false;
  std::string model_;  // the model as the service names it; the request's until it says
  const std::string provider_;

 private:
  void closeBody();

  Context ctx_;
  Answer answer_;
  const std::string key_;
  SSEReader reader_;
  std::string event_;
  std::string data_;
  Error err_;
  bool finished_ = false;
  bool closed_ = false;
};

// Sends a streamed call's `body` (written by a protocol, with its warnings) to `url` and opens a
// stream of type S over the answer. A body that could not be written fails as a request failure.
template <class S>
Result<std::unique_ptr<llm::Stream>> openEventStream(const Service& svc, const Context& ctx,
                                                     const Request& req, const std::string& url,
                                                     Result<std::string> body,
                                                     std::vector<Warning> warnings) {
  if (!body) {
    std::string why = body.error().Text();
    if (why.starts_with("llm: ")) why.erase(0, 5);
    return svc.failure(ErrorKind::Request, std::move(why));
  }
  Result<Answer> a = svc.send(ctx, "POST", url, std::move(*body), true);
  if (!a) return a.error();
  return std::unique_ptr<llm::Stream>(
      std::make_unique<S>(ctx, std::move(*a), svc, req.Model, std::move(warnings)));
}

}  // namespace qv::llm
