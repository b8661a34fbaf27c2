/*
 * Keeps a View of a paged issue list and one opened issue, loaded from an API client on background
 * tasks. Each public call updates the view under mu, then hands a task to run; the task calls the
 * client and applies its answer under mu only if the board is still open and, for list and detail
 * loads, its generation number is still current, so answers that were superseded are dropped.
 * Actions that change issues run one at a time, guarded by Busy, and a call made while one is
 * running is ignored. Close marks the board closed, cancels the shared context and stops the
 * board's own threads.
 */
#include "internal/feedback/board.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "internal/base/task_threads.h"

namespace qv::feedback {

// Tasks hold a shared_ptr to Impl through shared_from_this, so the state stays alive while they
// run even after the Board is gone.
struct Board::Impl : std::enable_shared_from_this<Board::Impl> {
  // Never change after construction.
  std::shared_ptr<API> client;
  // Always positive: NewBoard replaces a non-positive option with PageSize.
  int pageSize = PageSize;
  std::function<void()> onAuth;
  Context ctx;
  CancelFunc cancel;
  Runner run;
  std::shared_ptr<TaskThreads> threads;  // null with an injected runner

  mutable std::mutex mu;
  bool closed = false;     // guarded by mu
  View view;               // guarded by mu
  // Bumped by every refresh; loadMore reuses the current value, so a refresh makes any pending
  // further page stale.
  uint64_t listGen = 0;    // guarded by mu
  // Bumped by open and CloseDetail, so only the newest detail request can land.
  uint64_t detailGen = 0;  // guarded by mu

  // Calls the unauthorized hook for a failed answer that says so; it runs under mu.
  void authFailedLocked(const std::string& code) {
    if (code == CodeUnauthorized && onAuth) onAuth();
  }

  void removeIssueLocked(const std::string& id) {
    auto& issues = view.Issues;
    auto it = std::remove_if(issues.begin(), issues.end(),
                             [&](const IssueSummary& s) { return s.ID == id; });
    if (it == issues.end()) return;
    issues.erase(it, issues.end());
    // Total drops only when the issue was actually held and never below zero; e.g. holding 5 of 12
    // and removing one held issue leaves 4 of 11.
    if (view.Total > 0) view.Total--;
  }

  bool detailIs(const std::string& id) const { return view.Detail && view.Detail->ID == id; }

  void refresh() {
    uint64_t gen;
    std::string filter;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      gen = ++listGen;
      view.Loading = true;
      // A pending further page now carries an old generation and will be dropped without clearing
      // its own flag, so it is cleared here.
      view.LoadingMore = false;
      view.ListErr.clear();
      view.Notice.clear();
      filter = view.Filter;
    }
    startList(gen, filter, 0, true);
  }

  void loadMore() {
    uint64_t gen;
    std::string filter;
    int offset;
    {
      std::lock_guard lock(mu);
      // Nothing to fetch while a load is running or once every issue is held; e.g. 20 held of a
      // Total of 45 goes on with offset 20.
      if (closed || view.Loading || view.LoadingMore ||
          static_cast<int64_t>(view.Issues.size()) >= view.Total) {
        return;
      }
      view.LoadingMore = true;
      gen = listGen;
      filter = view.Filter;
      offset = static_cast<int>(view.Issues.size());
    }
    startList(gen, filter, offset, false);
  }

  // Loads one page of the list: the first (replacing what is held) or a further one (adding the
  // issues not held yet). Its answer counts only while `gen` is current.
  void startList(uint64_t gen, std::string filter, int offset, bool first) {
    run([self = shared_from_this(), gen, filter, offset, first] {
      Result<Page> page = self->client->List(self->ctx, filter, self->pageSize, offset);
      std::lock_guard lock(self->mu);
      if (self->closed || gen != self->listGen) return;
      View& v = self->view;
      (first ? v.Loading : v.LoadingMore) = false;
      if (!page) {
        v.ListErr = ErrorCode(page.error());
        self->authFailedLocked(v.ListErr);
        return;
      }
      if (first) {
        v.Issues = std::move(page->Issues);
        v.Viewer = page->Viewer;
      } else {
        // New issues move the offsets, so a page may repeat issues already held.
        for (IssueSummary& s : page->Issues) {
          bool held = std::any_of(v.Issues.begin(), v.Issues.end(),
                                  [&](const IssueSummary& h) { return h.ID == s.ID; });
          if (!held) v.Issues.push_back(std::move(s));
        }
      }
      v.Total = page->Total;
      v.ListErr.clear();
    });
  }

  void open(const std::string& id) {
    uint64_t gen;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      gen = ++detailGen;
      view.OpenID = id;
      view.DetailLoading = true;
      view.DetailErr.clear();
      view.Notice.clear();
      view.ActionErr.clear();
    }
    run([self = shared_from_this(), gen, id] {
      Result<IssueDetail> got = self->client->Get(self->ctx, id);
      std::lock_guard lock(self->mu);
      if (self->closed || gen != self->detailGen) return;
      View& v = self->view;
      v.DetailLoading = false;
      // The previous Detail stays on show until the new answer replaces it.
      if (got) {
        v.Detail = std::move(got->Issue);
        v.Viewer = got->Viewer;
        return;
      }
      std::string code = ErrorCode(got.error());
      self->authFailedLocked(code);
      // A missing issue was deleted elsewhere, so it also leaves the list and the detail pane
      // closes with a notice.
      if (code == CodeNotFound) {
        self->removeIssueLocked(id);
        v.Detail.reset();
        v.OpenID.clear();
        v.Notice = noticeDeleted;
      } else {
        v.DetailErr = code;
      }
    });
  }

  // Starts an action unless the board is closed or one is running. `call` runs on the task and
  // returns the step that applies its success under mu; that step may return a follow-up that
  // runs after mu is released.
  using Apply = std::function<std::function<void()>(View&)>;
  void action(std::function<Result<Apply>(Impl&)> call) {
    {
      std::lock_guard lock(mu);
      if (closed || view.Busy) return;
      view.Busy = true;
      view.ActionErr.clear();
    }
    run([self = shared_from_this(), call = std::move(call)] {
      Result<Apply> apply = call(*self);
      std::function<void()> after;
      {
        std::lock_guard lock(self->mu);
        // After Close, Busy is left set, which keeps any further action from starting.
        if (self->closed) return;
        self->view.Busy = false;
        if (!apply) {
          self->view.ActionErr = ErrorCode(apply.error());
          self->authFailedLocked(self->view.ActionErr);
          return;
        }
        after = (*apply)(self->view);
      }
      // Follow-ups such as refresh and open take mu themselves; std::mutex is not recursive, so
      // running them before the lock is released would deadlock.
      if (after) after();
    });
  }
};

Board::Board(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Board::~Board() { Close(); }

std::unique_ptr<Board> NewBoard(const Context& parent, BoardOptions opts) {
  auto impl = std::make_shared<Board::Impl>();
  impl->client = std::move(opts.Client);
  // Non-positive page sizes fall back to the default.
  impl->pageSize = opts.PageSize > 0 ? opts.PageSize : PageSize;
  impl->onAuth = std::move(opts.OnUnauthorized);
  std::tie(impl->ctx, impl->cancel) = WithCancel(parent);
  // An injected runner decides where tasks run; otherwise the board owns a TaskThreads pool that
  // Close stops.
  if (opts.Run) {
    impl->run = std::move(opts.Run);
  } else {
    impl->threads = std::make_shared<TaskThreads>();
    impl->run = [threads = impl->threads](std::function<void()> fn) {
      threads->Spawn(std::move(fn));
    };
  }
  return std::unique_ptr<Board>(new Board(std::move(impl)));
}

View Board::Status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->view;
}

void Board::SetFilter(const std::string& status) {
  {
    std::lock_guard lock(impl_->mu);
    // Setting the filter already in use starts no reload.
    if (impl_->closed || impl_->view.Filter == status) return;
    impl_->view.Filter = status;
  }
  impl_->refresh();
}

void Board::Refresh() { impl_->refresh(); }

void Board::LoadMore() { impl_->loadMore(); }

void Board::Open(const std::string& id) { impl_->open(id); }

void Board::CloseDetail() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  // Makes an in-flight detail load stale, so it cannot reopen the pane just closed.
  impl_->detailGen++;
  View& v = impl_->view;
  v.Detail.reset();
  v.DetailLoading = false;
  v.DetailErr.clear();
  v.OpenID.clear();
  v.ActionErr.clear();
}

void Board::ClearAction() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->view.ActionErr.clear();
}

void Board::Create(const Draft& draft) {
  impl_->action([draft](Impl& b) -> Result<Impl::Apply> {
    Result<IssueSummary> made = b.client->Create(b.ctx, draft);
    if (!made) return made.error();
    return Impl::Apply([&b, id = made->ID](View& v) -> std::function<void()> {
      // Clearing the filter under mu, before the follow-up's refresh reads it, makes the new issue
      // part of the list that is reloaded.
      v.Filter.clear();
      v.ActionErr.clear();
      // The new issue shows at the top of all issues, opened.
      return [self = b.shared_from_this(), id] {
        self->refresh();
        self->open(id);
      };
    });
  });
}

void Board::Reply(const std::string& issueID, const std::string& body) {
  impl_->action([issueID, body](Impl& b) -> Result<Impl::Apply> {
    Result<feedback::Reply> sent = b.client->PostReply(b.ctx, issueID, body);
    if (!sent) return sent.error();
    return Impl::Apply([&b, issueID, reply = std::move(*sent)](View& v) -> std::function<void()> {
      // ReplySent counts every successful reply, whether or not that issue is open.
      v.ReplySent++;
      if (b.detailIs(issueID)) {
        v.Detail->Replies.push_back(reply);
        // The open issue's count is taken from the replies it holds, while list rows just add one.
        v.Detail->ReplyCount = static_cast<int64_t>(v.Detail->Replies.size());
      }
      for (IssueSummary& s : v.Issues) {
        if (s.ID == issueID) s.ReplyCount++;
      }
      return nullptr;
    });
  });
}

void Board::DeleteIssue(const std::string& id) {
  impl_->action([id](Impl& b) -> Result<Impl::Apply> {
    if (Error err = b.client->DeleteIssue(b.ctx, id)) return err;
    return Impl::Apply([&b, id](View& v) -> std::function<void()> {
      b.removeIssueLocked(id);
      if (b.detailIs(id)) v.Detail.reset();
      // The local removal shows at once; the refresh then brings Total and page offsets back in
      // line with the service.
      return [self = b.shared_from_this()] { self->refresh(); };
    });
  });
}

void Board::DeleteReply(const std::string& issueID, const std::string& replyID) {
  impl_->action([issueID, replyID](Impl& b) -> Result<Impl::Apply> {
    if (Error err = b.client->DeleteReply(b.ctx, issueID, replyID)) return err;
    return Impl::Apply([&b, issueID, replyID](View& v) -> std::function<void()> {
      if (b.detailIs(issueID)) {
        auto& replies = v.Detail->Replies;
        replies.erase(std::remove_if(replies.begin(), replies.end(),
                                     [&](const feedback::Reply& r) { return r.ID == replyID; }),
                      replies.end());
        v.Detail->ReplyCount = static_cast<int64_t>(replies.size());
      }
      for (IssueSummary& s : v.Issues) {
        // List counts never go below zero, even when the row's count was already stale.
        if (s.ID == issueID && s.ReplyCount > 0) s.ReplyCount--;
      }
      return nullptr;
    });
  });
}

void Board::SetStatus(const std::string& id, const std::string& status) {
  impl_->action([id, status](Impl& b) -> Result<Impl::Apply> {
    Result<std::string> answered = b.client->SetStatus(b.ctx, id, status);
    if (!answered) return answered.error();
    // A service that answers 204 names no status; the one asked for is then the one set,
    // rather than showing the issue with no status at all.
    std::string now = answered->empty() ? status : *answered;
    return Impl::Apply([&b, id, now](View& v) -> std::function<void()> {
      for (IssueSummary& s : v.Issues) {
        if (s.ID == id) s.Status = now;
      }
      if (b.detailIs(id)) v.Detail->Status = now;
      return nullptr;
    });
  });
}

void Board::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    // closed is set first, so any task that finishes after this point drops its answer.
    impl_->closed = true;
  }
  // Cancelling the shared context aborts client calls still running; with an injected runner there
  // are no owned threads to stop.
  impl_->cancel();
  if (impl_->threads) impl_->threads->Stop();
}

}  // namespace qv::feedback
