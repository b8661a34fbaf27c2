#pragma once
// The feedback board's view model: everything the feedback page of the main window shows.
//
// The page calls the operations from the UI thread and reads the whole state with `Status` on
// each paint; no operation blocks and none returns a result: every network step runs as a
// background task through the feedback client, and its outcome lands in the `View`. Generation
// counters void the answers of superseded list and detail loads, so a slow older answer never
// overwrites a newer one; one action (create, reply, delete, status change) runs at a time and
// a call that comes while one runs is ignored. An answer "unauthorized" calls `OnUnauthorized`
// (the account's session expiry) once per failed answer.
//
// Threads: operations from any thread (the UI thread in the program); tasks on the runner's
// threads. One lock, `mu`, guards the view and the counters. `OnUnauthorized` is called while
// `mu` is held, so it must not call back into the board: it may only take its own locks and
// post work elsewhere. `Close` cancels every request in flight and joins the board's own task
// threads; afterwards no operation changes the view and late answers are dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/feedback/client.h"

namespace qv::feedback {

// Issues per list request when the options give none.
inline constexpr int PageSize = 20;

// The notice shown when the issue being opened no longer exists.
inline constexpr const char* noticeDeleted = "deleted";

struct View {
  std::string Filter;                // status filter of the list; empty for all
  std::string OpenID;                // the issue being shown or loaded; empty when none
  std::vector<IssueSummary> Issues;  // loaded so far, in the service's order
  int64_t Total = 0;                 // issues matching the filter on the service
  feedback::Viewer Viewer;           // as last answered
  bool Loading = false;              // the first page is being loaded
  bool LoadingMore = false;          // a further page is being loaded
  std::string ListErr;               // code of the last list load's failure
  std::optional<Issue> Detail;       // the open issue with its replies
  bool DetailLoading = false;
  std::string DetailErr;
  bool Busy = false;  // an action is running
  std::string ActionErr;
  std::string Notice;      // empty, or "deleted"
  uint64_t ReplySent = 0;  // counts successful replies; the page clears its reply box on change
};

// Runs one background task to its end, on a thread of its choosing.
using Runner = std::function<void(std::function<void()>)>;

struct BoardOptions {
  std::shared_ptr<API> Client;
  int PageSize = 0;                      // 0 or less: 20
  std::function<void()> OnUnauthorized;  // may be absent; called under the board's lock
  // Where tasks run; null: a thread of the board's own per task, joined by `Close`. Tasks of an
  // injected runner keep the board's state alive, so they may run even after the board is gone.
  Runner Run;
};

class Board {
 public:
  ~Board();  // closes the board
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // A copy of the whole state, safe to keep.
  View Status() const;

  void SetFilter(const std::string& status);
  void Refresh();
  void LoadMore();

  void Open(const std::string& id);
  void CloseDetail();

  void Create(const Draft& draft);
  void Reply(const std::string& issueID, const std::string& body);
  void DeleteIssue(const std::string& id);
  void DeleteReply(const std::string& issueID, const std::string& replyID);
  void SetStatus(const std::string& id, const std::string& status);
  void ClearAction();

  void Close();

  struct Impl;

 private:
  friend std::unique_ptr<Board> NewBoard(const Context& parent, BoardOptions opts);
  explicit Board(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Board> NewBoard(const Context& parent, BoardOptions opts);

}  // namespace qv::feedback
