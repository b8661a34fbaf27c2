/*
 * Opens the context-window table from its cache and, when it is stale and an address is set,
 * refreshes it in the background. windowRefresh ties the refresh to its own lifetime. Its
 * constructor starts a jthread that calls Refresh with a cancellable context. Close, which the
 * destructor also runs, cancels that context and then joins.
 */
#include "cmd/quenlith-voice/startup/startup_catalog.h"

#include <cstdlib>
#include <utility>

namespace qv::cmd {

std::string modelCatalogURL() {
  // A variable that is set but empty returns the empty string, which openWindowTable takes as no
  // address.
  if (const char* env = std::getenv("VOICE_MODEL_CATALOG_URL"); env != nullptr) return env;
  return QV_MODEL_CATALOG_URL;
}

windowRefresh::windowRefresh(std::shared_ptr<llm::WindowTable> table, std::string url,
                             std::function<void(const std::string&)> log) {
  auto [ctx, stop] = WithCancel(Background());
  cancel_ = std::move(stop);
  worker_ = std::jthread(
      [table = std::move(table), url = std::move(url), log = std::move(log), ctx = std::move(ctx)] {
        Error err = table->Refresh(ctx, url);
        // Cancelled at shutdown: the table simply stays as it was loaded; not worth a line.
        if (err && !ctx.Done() && log) log("catalog: " + err.Text());
      });
}

windowRefresh::~windowRefresh() { Close(); }

void windowRefresh::Close() {
  // Cancelling first lets Refresh stop a download under way before the join.
  if (cancel_) cancel_();
  if (worker_.joinable()) worker_.join();
}

windowTableOpened openWindowTable(const Result<std::string>& cachePath, const std::string& url,
                                  const std::function<void(const std::string&)>& log,
                                  llm::WindowTableOptions opts) {
  windowTableOpened out;
  if (!cachePath) {
    if (log) log("catalog: " + cachePath.error().Text());
    return out;
  }
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  out.table = llm::LoadWindowTable(*cachePath, std::move(opts));
  if (!url.empty() && out.table->Stale(clock.Now())) {
    out.refresh = std::make_unique<windowRefresh>(out.table, url, log);
  }
  return out;
}

}  // namespace qv::cmd
