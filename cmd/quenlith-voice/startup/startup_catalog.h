#pragma once
// The context-window table's side of start-up. The table is read from its cache file at once and,
// when it is old, refreshed from the public list of model prices and context windows on a thread
// of its own, so start-up never waits for the network. The refresh lives no longer than the
// program: shutdown cancels a download still under way and waits for the thread, so quitting is
// prompt and the process never ends with the refresh running.
//
// Threads: `openWindowTable` and `windowRefresh::Close` run on the main thread; the refresh runs
// on its own thread and reports a failure through `log`, which must be safe to call from any
// thread. The table guards its content with its own lock.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/llm/window_table.h"

namespace qv::cmd {

// The public list's address: VOICE_MODEL_CATALOG_URL when it is set (set to nothing, it turns the
// refresh off), else the address the program was built with. Empty: no refresh.
std::string modelCatalogURL();

// One background refresh of a table.
class windowRefresh {
 public:
  windowRefresh(std::shared_ptr<llm::WindowTable> table, std::string url,
                std::function<void(const std::string&)> log);
  ~windowRefresh();
  windowRefresh(const windowRefresh&) = delete;
  windowRefresh& operator=(const windowRefresh&) = delete;

  // Cancels the download when it still runs and waits for the thread. A refresh ended this way
  // reports nothing. Later calls do nothing.
  void Close();

 private:
  CancelFunc cancel_;
  std::jthread worker_;
};

struct windowTableOpened {
  std::shared_ptr<llm::WindowTable> table;  // none when the cache path could not be formed
  std::unique_ptr<windowRefresh> refresh;   // none when the table was fresh or there is no address
};

// The table cached at `cachePath`. A path that could not be formed writes "catalog: <error>" to
// `log` and gives no table. A table that is stale at the current time (of `opts.clock`, the real
// clock when none) starts one refresh from `url`; its failure writes "catalog: <error>" and
// leaves the table and the file as they were.
windowTableOpened openWindowTable(const Result<std::string>& cachePath, const std::string& url,
                                  const std::function<void(const std::string&)>& log,
                                  llm::WindowTableOptions opts = {});

}  // namespace qv::cmd
