#pragma once
// Test helpers: provider clients aimed at a loopback server, the server-sent event bodies each
// protocol's service sends, and readers of streams.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/llm/client.h"
#include "internal/net/http.h"
#include "internal/testing/http_server.h"

namespace qv::llm::testpeers {

using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;

// Events with explicit names ("event: <name>\ndata: <json>\n\n"), one chunk each.
inline HTTPReply NamedSSE(const std::vector<std::pair<std::string, std::string>>& events) {
  HTTPReply r;
  r.content_type = "text/event-stream";
  for (const auto& [name, data] : events) {
    r.chunks.push_back("event: " + name + "\ndata: " + data + "\n\n");
  }
  return r;
}

inline ClientConfig ConfigFor(const HTTPServer& srv, std::string name = "peer",
                              std::string key = "sk-test-key-123456") {
  ClientConfig c;
  c.Name = std::move(name);
  c.BaseURL = srv.URL("");
  while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  c.HTTP = std::shared_ptr<net::Client>(net::NewClient());
  c.Key = [key](const Context&) -> Result<std::string> { return key; };
  return c;
}

inline std::shared_ptr<ProviderClient> MustProvider(std::string_view kind, ClientConfig c) {
  auto p = NewProviderClient(kind, std::move(c));
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

inline Request SimpleRequest(std::string text = "hello") {
  Request r;
  r.Model = "m-1";
  r.Messages.push_back(Message{Role::User, {TextBlock(std::move(text))}});
  return r;
}

// Every event of a stream up to its end, and the failure that ended it (null at the end).
struct Drained {
  std::vector<Event> events;
  Error err;
};

inline Drained Drain(Stream& s) {
  Drained d;
  for (int i = 0; i < 100000; ++i) {
    Result<Event> e = s.Next();
    if (!e) {
      if (!Is(e.error(), ErrEndOfStream)) d.err = e.error();
      return d;
    }
    d.events.push_back(std::move(*e));
  }
  ADD_FAILURE() << "the stream never ended";
  return d;
}

// The kinds of events in order, as short words, for comparing sequences.
inline std::vector<std::string> Kinds(const std::vector<Event>& events) {
  static const char* names[] = {"text",  "reasoning", "args",     "start", "end",
                                "usage", "warning",   "provider", "done"};
  std::vector<std::string> out;
  for (const Event& e : events) {
    std::string k = names[static_cast<int>(e.Type)];
    if (e.Type != EventType::Usage && e.Type != EventType::Done && e.Type != EventType::Warning) {
      k += ":" + std::to_string(e.Index);
    }
    out.push_back(k);
  }
  return out;
}

inline json::Value BodyOf(const HTTPRequest& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

}  // namespace qv::llm::testpeers
