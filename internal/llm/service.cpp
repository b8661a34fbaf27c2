/*
 * Sends one request to a provider's service with its headers and key, and turns every failure into
 * a ClientError whose text has the key scrubbed from it. On a 2xx answer it reads the body as
 * server-sent events. Service::send builds the request and classifies non-2xx answers into an
 * Answer or an error. SSEReader splits the body into lines and events, and BlockBook grows blocks
 * while queueing start, delta and end events into the deque that EventStream owns.
 * EventStream::Next feeds each read event to the protocol's onEvent/onEnd and hands out queued
 * events until finish or a lasting error. The key travels with the Answer so the stream's later
 * error texts are scrubbed too.
 */
#include "internal/llm/service.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/llm/json_text.h"
#include "internal/net/errors.h"
#include "internal/net/header.h"
#include "internal/net/http.h"
#include "internal/security/key_scrub.h"

namespace qv::llm {
namespace {

// At most this many bytes of an error answer are kept. One extra byte is read so a body cut by the
// limit can be told from one exactly this long.
constexpr size_t errorBodyLimit = 16384;
// Bound passed to KeyFreeExcerpt for the service's message inside an error.
constexpr size_t errorMessageLimit = 300;
// Bytes asked of the body per read while no complete line is buffered.
constexpr size_t readChunk = 32768;

// The deadline error and the transport's two timeouts all end up as kind Timeout.
bool isTimeout(const Error& err) {
  return Is(err, ErrDeadlineExceeded) || Is(err, net::ErrResponseHeaderTimeout) ||
         Is(err, net::ErrTLSHandshakeTimeout);
}

// What a service said in an error answer: the message of a JSON error object when there is
// one, else the start of the body.
std::string serviceMessage(std::string_view body) {
  // The first non-empty choice wins, in this order: error.message, then error as a string, then a
  // top-level message, detail or msg. For example, {"error":{"code":5},"detail":"x"} gives "x",
  // because its error object has no message and is not a string.
  if (Result<Node> n = ParseNode(body); n && n->IsObject()) {
    const Node* e = n->Get("error");
    if (e != nullptr && e->IsObject()) {
      if (std::string_view m = e->Str("message"); !m.empty()) return CollapseSpace(m);
    }
    if (e != nullptr && e->IsString() && !e->str.empty()) return CollapseSpace(e->str);
    for (std::string_view k : {"message", "detail", "msg"}) {
      if (std::string_view m = n->Str(k); !m.empty()) return CollapseSpace(m);
    }
  }
  // A body that is not JSON, or that has none of those members, is used whole after conversion to
  // valid UTF-8. The caller bounds its length.
  return CollapseSpace(ToValidUTF8(body));
}

}  // namespace

std::string_view ErrorKindText(ErrorKind k) {
  switch (k) {
    case ErrorKind::Network:
      return "network";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Canceled:
      return "canceled";
    case ErrorKind::Status:
      return "status";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Request:
      return "request";
  }
  // Reached only for a value outside the enumerators, which gives an empty text.
  return "";
}

// A Status error shows the code and message but no cause. For example, provider "x", status 429
// and message "slow down" give "llm: x: HTTP 429: slow down". Every other kind appends the cause's
// text after its message.
std::string ClientError::Text() const {
  std::string s = "llm: " + Provider + ": ";
  if (Kind == ErrorKind::Status) {
    s += "HTTP " + std::to_string(Status);
    if (!Message.empty()) s += ": " + Message;
    return s;
  }
  s += Message;
  if (Cause) s += ": " + Cause.Text();
  return s;
}

std::vector<Error> ClientError::Causes() const {
  // Holds at most one cause: the one passed at construction, if any.
  if (!Cause) return {};
  return {Cause};
}

// Precedence is cancellation, then timeout, then a request refused before sending, and anything
// else is Network. The status is 0 because no answer arrived.
Error transferFailure(const std::string& provider, const Error& cause) {
  ErrorKind kind = ErrorKind::Network;
  std::string what = "the connection failed";
  if (Is(cause, ErrCanceled)) {
    kind = ErrorKind::Canceled;
    what = "the request was canceled";
  } else if (isTimeout(cause)) {
    kind = ErrorKind::Timeout;
    what = "the request timed out";
  } else if (Is(cause, ErrRequestRefused)) {
    kind = ErrorKind::Request;
    what = "the request was not sent";
  }
  return MakeError<ClientError>(kind, 0, provider, what, cause);
}

Service::Service(ClientConfig cfg, AuthStyle auth,
                 std::vector<std::pair<std::string, std::string>> fixed)
    : cfg_(std::move(cfg)), auth_(auth), fixed_(std::move(fixed)) {
  // Fills in a user agent when the configuration gives none, so the header is never empty.
  if (cfg_.UserAgent.empty()) cfg_.UserAgent = "quenlith-voice";
}

Error Service::failure(ErrorKind kind, std::string message, Error cause,
                       std::string_view key) const {
  // Whatever layer wrote the message, it passes through ScrubKey with the given key before it
  // becomes the error text; the status is 0.
  return MakeError<ClientError>(kind, 0, cfg_.Name, security::ScrubKey(message, key),
                                std::move(cause));
}

Result<Answer> Service::send(const Context& ctx, std::string_view method, const std::string& url,
                             std::string body, bool stream) const {
  // A context that is already done fails before the key function runs, so nothing is fetched or
  // sent.
  if (Error err = ctx.Err()) return transferFailure(cfg_.Name, err);
  std::string key;
  if (cfg_.Key) {
    Result<std::string> k = cfg_.Key(ctx);
    // The key function's own error is returned as it is, not wrapped in a ClientError.
    if (!k) return k.error();
    key = std::move(*k);
  }
  net::Request req;
  req.Method = std::string(method);
  req.URL = url;
  req.Headers.Set("User-Agent", cfg_.UserAgent);
  // Streamed calls ask for an event stream and others for JSON. Content-Type is set for every
  // method except GET, the only one sent without a body.
  req.Headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  if (method != "GET") req.Headers.Set("Content-Type", "application/json");
  // The protocol's fixed headers are set first, then the configured extra headers, then the key
  // header below.
  for (const auto& [k, v] : fixed_) req.Headers.Set(k, v);
  for (const auto& [k, v] : cfg_.ExtraHeaders) req.Headers.Set(k, v);
  // An empty key sends no authentication header at all.
  if (!key.empty()) {
    switch (auth_) {
      case AuthStyle::Bearer:
        req.Headers.Set("Authorization", "Bearer " + key);
        break;
      case AuthStyle::XAPIKey:
        req.Headers.Set("x-api-key", key);
        break;
      case AuthStyle::GoogAPIKey:
        req.Headers.Set("x-goog-api-key", key);
        break;
    }
  }
  // Checked here so that a key with a line break is refused with a text that cannot hold it.
  if (ValidateHeader(req.Headers)) {
    return failure(ErrorKind::Request, "a header value cannot be sent (check the key)");
  }
  req.Body = std::move(body);

  Result<std::unique_ptr<net::Response>> res = cfg_.HTTP->Do(ctx, req);
  if (!res) {
    Error cause = res.error();
    // A failure text never carries the key, whatever layer wrote it.
    if (std::string scrubbed = security::ScrubKey(cause.Text(), key); scrubbed != cause.Text()) {
      // The text is replaced only when scrubbing changed it; the original error still goes along
      // as the second argument.
      cause = WrapText(std::move(scrubbed), cause);
    }
    return transferFailure(cfg_.Name, cause);
  }
  std::unique_ptr<net::Response> resp = std::move(*res);
  // Any status outside 2xx becomes a Status error. The body is read to the limit plus one byte and
  // then closed.
  if (resp->Status < 200 || resp->Status > 299) {
    std::string message;
    if (resp->Body) {
      Result<std::string> text = net::ReadAtMost(*resp->Body, errorBodyLimit + 1);
      resp->Body->Close();
      if (text && text->size() > errorBodyLimit) {
        // Cut by the read limit: scrubbed before its last bytes go, which could begin the key in
        // some written form that no scrub recognises without its end.
        text->resize(errorBodyLimit);
        *text = security::ScrubKeyFromCutText(*text, key);
      }
      // The service's message is bounded by errorMessageLimit and has the key taken out.
      if (text) message = security::KeyFreeExcerpt(serviceMessage(*text), key, errorMessageLimit);
    }
    // For a redirect, the message is replaced by a notice. It quotes the Location header,
    // shortened to 200 with the key removed, or says only that the redirect is not followed when
    // there is none.
    if (resp->Status >= 300 && resp->Status < 400) {
      std::string loc = resp->Headers.Get("Location");
      message = loc.empty() ? "a redirect, which is not followed"
                            : "a redirect to " + Quote(security::KeyFreeExcerpt(loc, key, 200)) +
                                  ", which is not followed";
    }
    // Made with no cause, so Text prints "HTTP <status>" followed by the message.
    return MakeError<ClientError>(ErrorKind::Status, resp->Status, cfg_.Name, std::move(message),
                                  nullptr);
  }
  // The body is left open for the caller to read, and the key moves with it so stream errors can
  // be scrubbed later.
  return Answer{cfg_.HTTP, std::move(resp), std::move(key)};
}

Result<std::string> Service::getJSON(const Context& ctx, const std::string& url,
                                     size_t limit) const {
  Result<Answer> a = send(ctx, "GET", url, "", false);
  if (!a) return a.error();
  // Reading limit+1 bytes separates an answer of exactly `limit` bytes, which is accepted, from a
  // longer one. With limit 4, a 5-byte read means the answer is too large.
  Result<std::string> text = net::ReadAtMost(*a->resp->Body, limit + 1);
  a->resp->Body->Close();
  // A failed read is classified like any other transfer failure.
  if (!text) return transferFailure(cfg_.Name, text.error());
  if (text->size() > limit) return failure(ErrorKind::Protocol, "the answer is too large");
  return std::move(*text);
}

// The returned view points into buf_ and stays valid only until the next call, which may erase or
// grow the buffer.
Result<bool> SSEReader::line(std::string_view* out) {
  // Each new search starts where the last one ended, so bytes already searched are not searched
  // again.
  size_t scanFrom = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanFrom);
    if (nl != std::string::npos) {
      size_t end = nl;
      // A CR just before the LF is dropped, but only when it lies inside the line, not at its
      // start.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      // The limit counts the line without its terminator.
      if (end - pos_ > maxLine_) return errStreamLine;
      *out = std::string_view(buf_).substr(pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    // With no line break yet and more than maxLine_ bytes pending, the read fails without asking
    // for more. This keeps the buffer to about maxLine_ plus one chunk.
    if (buf_.size() - pos_ > maxLine_) return errStreamLine;
    if (eof_) {
      // At end of body, a final line without a break is returned once; the call after that returns
      // false.
      if (pos_ >= buf_.size()) return false;
      *out = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      return true;
    }
    // Drop what was consumed before reading more, so the buffer holds one line at most.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // Only the bytes about to arrive still need searching for a line break.
    scanFrom = buf_.size();
    size_t old = buf_.size();
    buf_.resize(old + readChunk);
    // The read goes into the grown tail of the buffer, which is then cut back to the count
    // actually read. A read of zero bytes marks the end of the body.
    Result<size_t> n = body_->Read(buf_.data() + old, readChunk);
    if (!n) {
      // On failure the size is restored, so the buffer holds only bytes that really arrived.
      buf_.resize(old);
      return n.error();
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

// Both outputs are cleared on each call. `any` records that a data or event field was seen, so
// blank lines before an event are skipped, while "id", "retry" and other fields neither count nor
// stop the search. For example, "data: a", "data: b" and a blank line give data "a\nb".
Result<bool> SSEReader::Next(std::string* event, std::string* data) {
  event->clear();
  data->clear();
  bool any = false;
  for (;;) {
    std::string_view l;
    Result<bool> got = line(&l);
    if (!got) return got.error();
    // If the body ends after some fields but before a blank line, they are still delivered as an
    // event, and the next call returns false.
    if (!*got) return any;
    if (l.empty()) {
      if (any) return true;
      continue;
    }
    if (l.front() == ':') continue;
    // A line without a colon is taken whole as the field name with an empty value; one space after
    // the colon is dropped.
    size_t colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = l.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (any && !data->empty()) data->push_back('\n');
      data->append(value);
      any = true;
    } else if (field == "event") {
      event->assign(value);
      any = true;
    }
  }
}

// A block's index is its position among all blocks started so far. The BlockStart event carries a
// copy of the block as it was given.
int BlockBook::Start(Block b) {
  int i = static_cast<int>(blocks_.size());
  Event e;
  e.Type = EventType::BlockStart;
  e.Index = i;
  e.Block = b;
  blocks_.push_back(std::move(b));
  open_.push_back(true);
  out_->push_back(std::move(e));
  return i;
}

void BlockBook::AppendText(int i, std::string_view piece) {
  // An unknown or ended block, or an empty piece, changes nothing and queues no event.
  if (!Open(i) || piece.empty()) return;
  Block& b = At(i);
  b.Text.append(piece);
  Event e;
  // The delta's type follows the block's type: reasoning blocks report ReasoningDelta and all
  // others TextDelta.
  e.Type = b.Type == BlockType::Reasoning ? EventType::ReasoningDelta : EventType::TextDelta;
  e.Index = i;
  e.Text = std::string(piece);
  out_->push_back(std::move(e));
}

void BlockBook::AppendArgs(int i, std::string_view piece) {
  if (!Open(i) || piece.empty()) return;
  At(i).Arguments.append(piece);
  Event e;
  e.Type = EventType::ToolUseDelta;
  e.Index = i;
  e.Arguments = std::string(piece);
  out_->push_back(std::move(e));
}

// A block ends at most once, and its BlockEnd event carries the complete block. If it was the
// flowing block, flowing stops, so the next Flow starts a new block.
void BlockBook::End(int i) {
  if (!Open(i)) return;
  open_[static_cast<size_t>(i)] = false;
  if (flow_ == i) flow_ = -1;
  Event e;
  e.Type = EventType::BlockEnd;
  e.Index = i;
  e.Block = At(i);
  out_->push_back(std::move(e));
}

void BlockBook::EndAll() {
  // Blocks end in index order, and the End guard skips those already ended.
  for (size_t i = 0; i < blocks_.size(); ++i) End(static_cast<int>(i));
}

bool BlockBook::AnyToolUse() const {
  return std::any_of(blocks_.begin(), blocks_.end(),
                     [](const Block& b) { return b.Type == BlockType::ToolUse; });
}

// For example, reasoning pieces "a" and "b" followed by text "c" give block 0 (reasoning "ab"),
// which is ended when "c" comes, and block 1 (text "c"). An empty piece can still start a block,
// but it adds no delta.
int BlockBook::Flow(BlockType t, std::string_view piece) {
  if (flow_ < 0 || At(flow_).Type != t) {
    EndFlow();
    Block b;
    b.Type = t;
    flow_ = Start(std::move(b));
  }
  AppendText(flow_, piece);
  return flow_;
}

void BlockBook::EndFlow() {
  if (flow_ >= 0) End(flow_);
  flow_ = -1;
}

// key_ and reader_ read answer_ in their initializers. This works only because answer_ is declared
// before them, since members are built in declaration order. The warnings are queued before
// anything is read, so they are the first events handed out.
EventStream::EventStream(Context ctx, Answer answer, const Service& svc, std::string model,
                         std::vector<Warning> warnings)
    : model_(std::move(model)),
      provider_(svc.name()),
      ctx_(std::move(ctx)),
      answer_(std::move(answer)),
      key_(answer_.key),
      reader_(answer_.resp->Body.get(), maxStreamLine) {
  for (Warning& w : warnings) {
    Event e;
    e.Type = EventType::Warning;
    e.Warning = std::move(w);
    push(std::move(e));
  }
}

EventStream::~EventStream() { closeBody(); }

void EventStream::closeBody() {
  // Guarded so that closing works even with no response or no body.
  if (answer_.resp && answer_.resp->Body) answer_.resp->Body->Close();
}

Error EventStream::protocolError(std::string message) const {
  return MakeError<ClientError>(ErrorKind::Protocol, 0, provider_,
                                security::ScrubKey(message, key_), nullptr);
}

Error EventStream::serviceError(int status, std::string message) const {
  message = security::KeyFreeExcerpt(CollapseSpace(message), key_, errorMessageLimit);
  // A status outside 100 to 599, such as 0 for an error reported inside the stream, becomes a
  // Protocol error with a prefix. Any other status becomes a Status error carrying the excerpt.
  if (status < 100 || status > 599) {
    return MakeError<ClientError>(ErrorKind::Protocol, 0, provider_,
                                  "the service reported an error: " + message, nullptr);
  }
  return MakeError<ClientError>(ErrorKind::Status, status, provider_, std::move(message), nullptr);
}

Error EventStream::cutShort() const {
  return MakeError<ClientError>(ErrorKind::Network, 0, provider_,
                                "the stream ended before the answer was complete", nullptr);
}

void EventStream::reportUsage(const Usage& u) {
  // Only the first report and later changes queue a Usage event; repeating the same counts queues
  // nothing.
  if (haveUsage_ && u == usage_) return;
  usage_ = u;
  haveUsage_ = true;
  Event e;
  e.Type = EventType::Usage;
  e.Usage = u;
  push(std::move(e));
}

void EventStream::complete(std::string reason, std::string raw) {
  // The open blocks end first, so their BlockEnd events come before Done. finish then stops
  // further reading once the queue is empty.
  book_.EndAll();
  Event d;
  d.Type = EventType::Done;
  d.Done.FinishReason = std::move(reason);
  d.Done.FinishReasonRaw = std::move(raw);
  d.Done.Provider = provider_;
  d.Done.Model = model_;
  push(std::move(d));
  finish();
}

// Each turn checks, in order: a stored error, closing, the context, queued events, finish, and
// only then reads. Because the context comes before the queue, a cancellation drops events that
// were already queued.
Result<Event> EventStream::Next() {
  for (;;) {
    if (err_) return err_;
    if (closed_) return ErrEndOfStream;
    if (Error err = ctx_.Err()) {
      err_ = transferFailure(provider_, err);
      out_.clear();
      closeBody();
      continue;
    }
    if (!out_.empty()) {
      Event e = std::move(out_.front());
      out_.pop_front();
      return e;
    }
    // Once finished and the queue is empty, the body is closed without reading the rest, and the
    // next turn reports the end of the stream.
    if (finished_) {
      closeBody();
      closed_ = true;
      continue;
    }
    Result<bool> got = reader_.Next(&event_, &data_);
    Error err;
    if (!got) {
      Error cause = got.error();
      // A failed read while the context is done counts as cancellation or timeout. A line that is
      // too long is a Protocol error, and anything else is a transfer failure.
      if (ctx_.Err()) {
        err = transferFailure(provider_, ctx_.Err());
      } else if (Is(cause, errStreamLine)) {
        err = protocolError(cause.Text());
      } else {
        err = transferFailure(provider_, cause);
      }
    } else if (!*got) {
      // If the body ends and onEnd neither fails nor calls finish, the answer was incomplete and
      // is treated as a broken connection.
      err = onEnd();
      if (!err && !finished_) err = cutShort();
    } else {
      err = onEvent(event_, data_);
    }
    // Any error is kept and returned by every later call. Queued events are dropped and the body
    // is closed.
    if (err) {
      err_ = err;
      out_.clear();
      closeBody();
    }
  }
}

Error EventStream::Close() {
  // After Close, a stored error is still returned first, because Next checks it before closed_;
  // otherwise Next reports the end of the stream.
  closeBody();
  closed_ = true;
  out_.clear();
  return nullptr;
}

}  // namespace qv::llm
