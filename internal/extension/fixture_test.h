#pragma once
// Test helpers of the extension package: folders of extensions, a transport that sends every
// https request for a declared host to a loopback server instead, and a URL check whose
// resolver answers from a table.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/extension/registry.h"
#include "internal/net/http.h"
#include "internal/net/url.h"
#include "internal/security/outbound.h"
#include "internal/testing/temp_dir.h"

namespace qv::extension::testutil {

// Writes `dir/folder/extension.json` (when not empty) and `extension.js` (when not empty).
inline void WriteExtension(const std::string& dir, const std::string& folder,
                           const std::string& manifest, const std::string& script) {
  (void)EnsureDir(dir + "/" + folder, 0755);
  if (!manifest.empty()) (void)WriteFileAtomic(dir + "/" + folder + "/extension.json", manifest);
  if (!script.empty()) (void)WriteFileAtomic(dir + "/" + folder + "/extension.js", script);
}

// The registry over `dir`, with a load budget of two minutes unless `deps` sets one. A test
// process builds the dialect checker in its first load, and beside other test processes and other
// work a folder of seven extensions has taken longer than the program's ten seconds; only a test
// of the budget itself gives a short one.
inline Result<std::unique_ptr<Registry>> Open(const std::string& dir, Deps deps = {}) {
  if (deps.LoadBudget <= Duration::zero()) deps.LoadBudget = std::chrono::minutes(2);
  return OpenRegistry(dir, std::move(deps));
}

// A manifest with one optional string parameter "q".
inline std::string Manifest(const std::string& id, const std::string& extra = "",
                            const std::string& description = "does things") {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","description":")" + description +
         R"(","parameters":{"type":"object","properties":{"q":{"type":"string"}},)"
         R"("additionalProperties":false})" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Sends each request to `base` (an http://127.0.0.1:port URL) keeping the path and query, and
// records the URLs asked for.
class LoopbackTransport final : public net::Transport {
 public:
  explicit LoopbackTransport(std::string base)
      : base_(std::move(base)), inner_(net::NewTransport()) {}
  Result<std::unique_ptr<net::Response>> RoundTrip(const Context& ctx,
                                                   const net::Request& req) override {
    Result<net::URL> u = net::ParseURL(req.URL);
    if (!u) return u.error();
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(req.URL);
    }
    net::Request copy = req;
    copy.URL = base_ + u->RequestURI();
    return inner_->RoundTrip(ctx, copy);
  }
  void Close() override { inner_->Close(); }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::string base_;
  std::shared_ptr<net::Transport> inner_;
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
};

// The outbound URL check over a resolver that answers from `table` (name -> address).
inline CheckURLFunc TableCheck(std::map<std::string, std::string> table) {
  net::Resolver resolver = [table](const Context&,
                                   std::string_view host) -> Result<std::vector<net::IPAddr>> {
    auto it = table.find(LowerASCII(host));
    if (it == table.end()) return New("no such host");
    return std::vector<net::IPAddr>{*net::ParseIP(it->second)};
  };
  return [resolver](const Context& ctx, std::string_view raw) {
    return security::CheckOutboundURL(ctx, raw, resolver);
  };
}

}  // namespace qv::extension::testutil
