// The Feedback tab's drawing: the page frame that loads and reloads, the list with its toolbar
// and paging, the pending and detail pages with replies and the reply box, the compose modal and
// the delete confirmation.

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {
namespace {

// Draws the Feedback tab on each repaint from the source's and the account's current views, never
// blocking. feedbackPage first reconciles page state with what the toolkit wrote since the last
// repaint and issues source calls such as Refresh or SetFilter. It then reads the view once and
// hands it to a feedbackDrawer built for that one repaint, which draws the detail, pending or list
// page and then the compose and delete modals. Click handlers capture the source or page-state
// pointer and ids by value, and either call the source or set flags that a later repaint acts on.
class feedbackDrawer {
 public:
  // Dereferences in.feedback, in.m and in.pal unchecked, so all three must be set; feedbackPage
  // returns before building a drawer when feedback is null. The text scale is read once and
  // applied by text().
  feedbackDrawer(ui::Ctx& c, feedbackPageState& st, const feedbackPageInputs& in,
                 const FeedbackView& view, const AccountView& account)
      : c_(c),
        st_(st),
        in_(in),
        src_(*in.feedback),
        t_(in.m->Feedback),
        pal_(*in.pal),
        view_(view),
        account_(account),
        scale_(c.TextScale()) {}

  void list();
  void pending();
  void detail();
  void compose();
  void deleteDialog();

 private:
  ui::El text(std::string_view s, float pt, ui::Color colour) {
    return c_.Text(s).FontSize(pt * scale_).Color(colour);
  }
  void errorLine(std::string_view code, const std::function<void()>& retry);
  void loadingRow(float pad);
  void row(const FeedbackRow& r);
  bool back();
  void replyRow(const FeedbackReply& r);
  void replyBox(const FeedbackIssue& issue);
  void signIn() {
    if (in_.signIn) in_.signIn();
  }

  ui::Ctx& c_;
  feedbackPageState& st_;
  const feedbackPageInputs& in_;
  FeedbackSource& src_;
  const i18n::FeedbackText& t_;
  const instrumentPalette& pal_;
  // view_ and account_ refer to locals of feedbackPage, so the drawer must not outlive that call;
  // no click handler captures them.
  const FeedbackView& view_;
  const AccountView& account_;
  float scale_;
};

// Indexes follow the compose segment's order of bug, feature, other; an unknown type takes index
// 0, the bug segment.
int feedbackTypeIndex(std::string_view type) {
  if (type == "feature") return 1;
  if (type == "other") return 2;
  return 0;
}

const ui::Icon& typeIcon(std::string_view type) {
  if (type == "bug") return icons().iconFeedbackBug;
  if (type == "feature") return icons().iconFeedbackIdea;
  return icons().iconFeedbackNote;
}

void feedbackDrawer::errorLine(std::string_view code, const std::function<void()>& retry) {
  c_.Row([&] {
      text(feedbackErrorText(code, t_), 14, pal_.warning);
      c_.Button(t_.Retry).OnClick(retry);
    })
      .FillWidth()
      .Align(ui::Align::Center)
      .Gap(8);
}

void feedbackDrawer::loadingRow(float pad) {
  c_.Row([&] {
      c_.Spinner();
      text(t_.Loading, 14, pal_.faint);
    })
      .Align(ui::Align::Center)
      .Gap(8)
      .Padding(pad, 0);
}

// Keys the row by issue id so the toolkit tells rows apart across repaints. The whole row is one
// plain button whose click opens that issue. The trailing dot takes the success colour when the
// issue is resolved and the warning colour otherwise.
void feedbackDrawer::row(const FeedbackRow& r) {
  FeedbackSource* src = &src_;
  std::string id = r.ID;
  c_.Key(Cat("issue-", r.ID));
  c_.Button(r.Title,
            [&] {
              c_.Row([&] {
                  c_.Stack([&] { c_.Icon(typeIcon(r.Type)).Size(14, 14).Color(pal_.muted); })
                      .Size(26, 26)
                      .Radius(7)
                      .Background(pal_.surface)
                      .Center();
                  c_.Column([&] {
                      text(r.Title, 14, pal_.text).Ellipsis();
                      text(feedbackRowMeta(r, t_), 12, pal_.faint).Ellipsis();
                    })
                      .Grow()
                      .Shrink()
                      .Gap(2);
                  c_.Row().Size(6, 6).Radius(3).Background(r.Status == "resolved" ? pal_.success
                                                                                  : pal_.warning);
                })
                  .FillWidth()
                  .Align(ui::Align::Center)
                  .Gap(10);
            })
      .Plain()
      .FillWidth()
      .Padding(10, 2)
      .OnClick([src, id] { src->Open(id); });
}

void feedbackDrawer::list() {
  FeedbackSource* src = &src_;
  text(t_.Title, 20, pal_.text).Bold();
  text(t_.Subtitle, 14, pal_.muted);
  c_.Row([&] {
      // Refresh is disabled while a load runs, and the hover background is applied only when the
      // button is enabled.
      bool disabled = view_.Loading;
      ui::El refresh =
          c_.Button(
                t_.Refresh,
                [&] {
                  c_.Icon(icons().iconAgain).Size(14, 14).Color(disabled ? pal_.faint : pal_.muted);
                })
              .Plain()
              .Size(26, 26)
              .Radius(6)
              .Tooltip(t_.Refresh)
              .Disabled(disabled)
              .OnClick([src] { src->Refresh(); });
      if (refresh.Hovered() && !disabled) refresh.Background(pal_.surfaceHover);
      // The toolkit writes the chosen segment into feedbackFilter; feedbackPage turns that change
      // into a SetFilter call on the next repaint.
      c_.Segmented(&st_.feedbackFilter, {std::string(t_.FilterAll), std::string(t_.FilterOpen),
                                         std::string(t_.FilterResolved)});
      c_.Spacer();
      // New opens the form only for a writable account and otherwise asks for sign-in. An
      // unfinished draft is kept and resumed; only a blank one is reset to a bug. composeShown is
      // set together with the open flag so compose() does not take the form as dismissed.
      if (c_.Button(t_.New).Primary().Clicked()) {
        if (accountCanWrite(account_)) {
          if (st_.feedbackDraft.Title.empty() && st_.feedbackDraft.Body.empty()) {
            st_.feedbackDraft = {"bug", "", ""};
          }
          src_.ClearAction();
          st_.feedbackComposeOpen = true;
          st_.composeShown = true;
        } else {
          signIn();
        }
      }
    })
      .FillWidth()
      .Align(ui::Align::Center)
      .Gap(8);

  // With no rows held, an error or loading line replaces the list. Once rows exist they stay
  // visible and a list error is shown below them, so a failed refresh or Load more keeps what was
  // loaded.
  const int64_t held = static_cast<int64_t>(view_.Issues.size());
  if (!view_.ListErr.empty() && held == 0) {
    errorLine(view_.ListErr, [src] { src->Refresh(); });
  } else if (view_.Loading && held == 0) {
    loadingRow(20);
  } else if (held > 0) {
    c_.Scroll(nullptr, [&] {
        c_.Column([&] {
            for (const FeedbackRow& r : view_.Issues) {
              row(r);
              c_.Divider();
            }
            c_.Row([&] {
                // Load more appears only while fewer rows are held than the total, for example 20
                // held of 45, and it is disabled while more are loading.
                if (held < view_.Total) {
                  c_.Button(t_.LoadMore).Disabled(view_.LoadingMore).OnClick([src] {
                    src->LoadMore();
                  });
                }
                c_.Spacer();
                text(Sprintf(t_.LoadedFmt, held, view_.Total), 12, pal_.faint);
              })
                .FillWidth()
                .Align(ui::Align::Center)
                .Gap(10)
                .Padding(8, 0);
            if (!view_.ListErr.empty()) errorLine(view_.ListErr, [src] { src->Refresh(); });
          }).FillWidth();
      }).Grow();
    if (!view_.Notice.empty()) text(feedbackNoticeText(view_.Notice, t_), 12, pal_.warning);
  } else {
    text(t_.Empty, 14, pal_.faint).Padding(24, 0);
  }
}

// Closing the detail is asked of the source at once. Callers return on true so the rest of the
// page is not drawn from the view that was just left.
bool feedbackDrawer::back() {
  bool pressed = false;
  c_.Row([&] { pressed = c_.Button(Cat("‹ ", t_.Tab)).Plain().Clicked(); }).FillWidth();
  if (pressed) src_.CloseDetail();
  return pressed;
}

void feedbackDrawer::pending() {
  if (back()) return;
  if (!view_.DetailErr.empty()) {
    FeedbackSource* src = &src_;
    std::string id = view_.OpenID;
    // Retry reopens the issue whose load failed, using the id captured now; an empty id makes
    // retry do nothing.
    errorLine(view_.DetailErr, [src, id] {
      if (!id.empty()) src->Open(id);
    });
  } else {
    loadingRow(20);
  }
}

void feedbackDrawer::replyRow(const FeedbackReply& r) {
  c_.Key(Cat("reply-", r.ID));
  c_.Column([&] {
      c_.Row([&] {
          if (!r.Handle.empty()) text(Sprintf(t_.HandleFmt, r.Handle), 12, pal_.faint);
          if (r.IsAdmin) text(t_.Maintainer, 12, pal_.muted);
          if (r.IsMe) text(t_.You, 12, pal_.muted);
          if (r.CreatedAt != Time{}) {
            text(Cat("· ", feedbackLocalTime(r.CreatedAt)), 12, pal_.faint);
          }
          c_.Spacer();
          if (feedbackCanDeleteReply(account_, view_.ViewerIsAdmin, r)) {
            feedbackPageState* st = &st_;
            std::string id = r.ID;
            // The cross only arms the confirmation with this reply's id and a fresh answer of -1;
            // deleteDialog deletes once the dialog closes with the confirm answer.
            c_.Button("✕").Label(t_.Delete).Plain().Disabled(view_.Busy).OnClick([st, id] {
              st->feedbackConfirm = confirmReply;
              st->feedbackConfirmID = id;
              st->feedbackConfirmOpen = true;
              st->confirmAnswer = -1;
            });
          }
        })
          .FillWidth()
          .Align(ui::Align::Center)
          .Gap(6);
      text(r.Body, 14, pal_.text);
    })
      .FillWidth()
      .Gap(3)
      .Padding(8, 10)
      .Radius(8)
      .Border(pal_.divider, 1);
}

// A viewer who cannot write gets a sign-in prompt instead of the box. The counter and the Send
// check both use the trimmed text, and Send posts it trimmed; detail() empties the box when
// ReplySent changes, not this method.
void feedbackDrawer::replyBox(const FeedbackIssue& issue) {
  if (!accountCanWrite(account_)) {
    c_.Row([&] {
        text(t_.LoginToReply, 14, pal_.faint);
        if (c_.Button(t_.Login).Clicked()) signIn();
      })
        .FillWidth()
        .Align(ui::Align::Center)
        .Gap(8);
    return;
  }
  c_.Column([&] {
      c_.TextArea(&st_.feedbackReply, t_.ReplyPlaceholder)
          .Placeholder(t_.ReplyPlaceholder)
          .FillWidth()
          .MinHeight(58);
      c_.Row([&] {
          text(Sprintf("%d / %d", codePoints(TrimSpace(st_.feedbackReply)), feedbackReplyLimit), 12,
               pal_.faint);
          text(t_.ReplyPublic, 12, pal_.faint);
          c_.Spacer();
          bool enabled = feedbackReplyValid(st_.feedbackReply) && !view_.Busy;
          FeedbackSource* src = &src_;
          feedbackPageState* st = &st_;
          std::string id = issue.ID;
          c_.Button(t_.ReplyAction).Primary().Disabled(!enabled).OnClick([src, st, id] {
            src->Reply(id, std::string(TrimSpace(st->feedbackReply)));
          });
        })
          .FillWidth()
          .Align(ui::Align::Center)
          .Gap(8);
    })
      .FillWidth()
      .Gap(6)
      .Padding(8, 10)
      .Radius(9)
      .Border(pal_.divider, 1);
}

void feedbackDrawer::detail() {
  const FeedbackIssue& issue = *view_.Detail;
  // Text typed for one issue is never shown under another, and a posted reply empties the box.
  if (issue.ID != st_.feedbackReplyIssue) {
    st_.feedbackReplyIssue = issue.ID;
    st_.feedbackReplySent = view_.ReplySent;
    st_.feedbackReply.clear();
  } else if (view_.ReplySent != st_.feedbackReplySent) {
    st_.feedbackReplySent = view_.ReplySent;
    st_.feedbackReply.clear();
  }
  if (back()) return;
  feedbackRights rights = feedbackRightsFor(account_, view_.ViewerIsAdmin, issue);
  FeedbackSource* src = &src_;
  feedbackPageState* st = &st_;
  std::string id = issue.ID;
  c_.Row([&] {
      c_.Row([&] {
          text(feedbackStatusText(issue.Status, t_), 12, feedbackStatusColour(issue.Status, pal_))
              .Bold();
        })
          .Padding(2, 8)
          .Radius(9)
          .Background(pal_.surface);
      text(Cat("#", shortID(issue.ID)), 12, pal_.faint);
      text(feedbackTypeText(issue.Type, t_), 12, pal_.faint);
      c_.Spacer();
      if (rights.setStatus) {
        bool resolved = issue.Status == "resolved";
        // The button toggles: a resolved issue is reopened, and any other status is resolved.
        std::string next = resolved ? "open" : "resolved";
        c_.Button(resolved ? t_.Reopen : t_.Resolve).Disabled(view_.Busy).OnClick([src, id, next] {
          src->SetStatus(id, next);
        });
      }
      if (rights.deleteIssue) {
        // Only the kind is recorded; deleteDialog deletes whichever issue is open in the detail
        // when the confirmation closes.
        c_.Button(t_.Delete).Disabled(view_.Busy).OnClick([st] {
          st->feedbackConfirm = confirmIssue;
          st->feedbackConfirmOpen = true;
          st->confirmAnswer = -1;
        });
      }
    })
      .FillWidth()
      .Align(ui::Align::Center)
      .Gap(8);
  text(issue.Title, 20, pal_.text).Bold();
  c_.Row([&] {
      if (!issue.Handle.empty()) text(Sprintf(t_.HandleFmt, issue.Handle), 12, pal_.faint);
      if (issue.IsMe) text(t_.You, 12, pal_.muted);
      if (issue.CreatedAt != Time{}) {
        text(Cat("· ", feedbackLocalTime(issue.CreatedAt)), 12, pal_.faint);
      }
      text(Cat("· ", feedbackVersionMeta(issue)), 12, pal_.faint);
    })
      .FillWidth()
      .Align(ui::Align::Center)
      .Gap(6);
  c_.Scroll(nullptr, [&] {
      c_.Column([&] {
          text(issue.Body, 14, pal_.text);
          c_.Divider();
          c_.Text(Sprintf(t_.RepliesFmt, static_cast<int64_t>(issue.Replies.size()))).Bold();
          for (const FeedbackReply& r : issue.Replies) replyRow(r);
        })
          .FillWidth()
          .Gap(12);
    }).Grow();
  if (!view_.ActionErr.empty()) text(feedbackErrorText(view_.ActionErr, t_), 12, pal_.warning);
  replyBox(issue);
}

void feedbackDrawer::compose() {
  // A send that ended: success closes the form and forgets the draft; failure keeps both.
  if (st_.feedbackComposeSent && !view_.Busy) {
    if (view_.ActionErr.empty()) {
      st_.feedbackComposeOpen = false;
      st_.feedbackDraft = {};
    }
    st_.feedbackComposeSent = false;
  }
  if (!st_.feedbackComposeOpen) return;
  // The toolkit clears the modal's flag when the user dismisses it; while a send runs the form
  // stays.
  if (!st_.composeShown) {
    if (!view_.Busy) {
      st_.feedbackComposeOpen = false;
      if (!st_.feedbackComposeSent) st_.feedbackDraft = {};
      return;
    }
    // A dismissal during a send is undone by re-arming the flag, so the form stays until the send
    // ends.
    st_.composeShown = true;
  }
  FeedbackSource* src = &src_;
  feedbackPageState* st = &st_;
  FeedbackDraft& d = st_.feedbackDraft;
  // The modal's segment writes composeType. A difference from composeTypeShown is a pick since the
  // last repaint and becomes the draft's type, clamped to the three entries; for example, 1 gives
  // feature.
  if (st_.composeType != st_.composeTypeShown) {
    static constexpr std::string_view types[] = {"bug", "feature", "other"};
    d.Type = std::string(types[std::clamp(st_.composeType, 0, 2)]);
  }
  c_.Modal(&st_.composeShown, [&] {
    c_.Column([&] {
        text(t_.NewTitle, 20, pal_.text).Bold();
        text(t_.NewSubtitle, 14, pal_.muted);
        text(t_.FieldType, 12, pal_.muted);
        // Both bindings are reset from the draft's type on each repaint, so the next comparison
        // sees only a new pick and an unknown type shows as bug.
        st_.composeType = st_.composeTypeShown = feedbackTypeIndex(d.Type);
        c_.Segmented(&st_.composeType, {std::string(t_.TypeBug), std::string(t_.TypeFeature),
                                        std::string(t_.TypeOther)});
        text(t_.FieldTitle, 12, pal_.muted);
        c_.TextField(&d.Title, t_.FieldTitle).Placeholder(t_.TitlePlaceholder).FillWidth();
        text(Sprintf("%d / %d", codePoints(TrimSpace(d.Title)), feedbackTitleLimit), 12,
             pal_.faint);
        text(t_.FieldBody, 12, pal_.muted);
        c_.TextArea(&d.Body, t_.FieldBody)
            .Placeholder(t_.BodyPlaceholder)
            .FillWidth()
            .MinHeight(110);
        text(Sprintf("%d / %d", codePoints(TrimSpace(d.Body)), feedbackBodyLimit), 12, pal_.faint);
        text(t_.PublicNotice, 12, pal_.muted);
        if (!view_.ActionErr.empty()) {
          text(feedbackErrorText(view_.ActionErr, t_), 12, pal_.danger);
        }
        c_.Row([&] {
            c_.Button(t_.Cancel).Disabled(view_.Busy).OnClick([st] {
              st->feedbackComposeOpen = false;
              st->feedbackDraft = {};
            });
            bool ok = feedbackDraftValid(d) && !view_.Busy;
            // Submit sends the trimmed fields and marks the send. The next compose() call, once
            // the source is no longer busy, then closes the form on success or keeps it open with
            // the error.
            c_.Button(t_.Submit).Primary().Disabled(!ok).OnClick([src, st] {
              const FeedbackDraft& draft = st->feedbackDraft;
              src->Create({draft.Type, std::string(TrimSpace(draft.Title)),
                           std::string(TrimSpace(draft.Body))});
              st->feedbackComposeSent = true;
            });
          })
            .FillWidth()
            .Justify(ui::Justify::End)
            .Gap(8);
      })
        .Width(480)
        .Gap(10)
        .Padding(18)
        .Radius(12)
        .Background(pal_.bg)
        .Border(pal_.divider, 1);
  });
}

// Once the dialog has closed, by a button or by dismissal, the stored answer decides: only 1, with
// an issue still open, deletes anything, and a dismissal leaves -1 and deletes nothing. The kind,
// id and answer are then reset so feedbackPage stops calling this method.
void feedbackDrawer::deleteDialog() {
  if (!st_.feedbackConfirmOpen) {
    if (st_.confirmAnswer == 1 && view_.Detail) {
      if (st_.feedbackConfirm == confirmIssue) {
        src_.DeleteIssue(view_.Detail->ID);
      } else if (st_.feedbackConfirm == confirmReply) {
        // A reply is deleted by the open issue's id and the stored reply id.
        src_.DeleteReply(view_.Detail->ID, st_.feedbackConfirmID);
      }
    }
    st_.feedbackConfirm = confirmNone;
    st_.feedbackConfirmID.clear();
    st_.confirmAnswer = -1;
    return;
  }
  bool reply = st_.feedbackConfirm == confirmReply;
  feedbackPageState* st = &st_;
  c_.Modal(&st_.feedbackConfirmOpen, [&] {
    c_.Column([&] {
        text(reply ? t_.DeleteReplyTitle : t_.DeleteIssueTitle, 16, pal_.text).Bold();
        text(reply ? t_.DeleteReplyBody : t_.DeleteIssueBody, 14, pal_.muted);
        c_.Row([&] {
            c_.Button(t_.Cancel).OnClick([st] {
              st->confirmAnswer = 0;
              st->feedbackConfirmOpen = false;
            });
            c_.Button(t_.DeleteConfirm).Danger().OnClick([st] {
              st->confirmAnswer = 1;
              st->feedbackConfirmOpen = false;
            });
          })
            .FillWidth()
            .Justify(ui::Justify::End)
            .Gap(8);
      })
        .Width(360)
        .Gap(10)
        .Padding(18)
        .Role(ui::Role::Dialog)
        .Label(reply ? t_.DeleteReplyTitle : t_.DeleteIssueTitle);
  });
}

}  // namespace

// Order matters: the source calls for verification, first load, identity change and filter all go
// out before the view is read, so the drawn view already reflects them.
void feedbackPage(ui::Ctx& c, feedbackPageState& st, const feedbackPageInputs& in) {
  const i18n::FeedbackText& t = in.m->Feedback;
  if (!in.feedback) {
    c.Text(t.NotWired).FontSize(14 * c.TextScale()).Color(in.pal->faint);
    return;
  }
  FeedbackSource& src = *in.feedback;
  // Verification is asked of the account once per page state.
  if (!st.feedbackVerified && in.account) {
    in.account->EnsureVerified();
    st.feedbackVerified = true;
  }
  // With no account source the viewer is treated as signed_out, so nothing is writable.
  AccountView account;
  account.State = "signed_out";
  if (in.account) account = in.account->Status();
  // An expired session closes the compose form but keeps the draft, so the draft is still there
  // after signing in again.
  if (account.State == "expired") st.feedbackComposeOpen = false;
  const std::string identity = feedbackIdentity(account);
  // The first repaint loads the list and records the identity, so the change check below does not
  // reload it a second time.
  if (!st.feedbackLoaded) {
    st.feedbackLoaded = true;
    st.feedbackIdentity = identity;
    src.Refresh();
  }
  if (identity != st.feedbackIdentity) {
    // Another viewer: the list and the open issue reload with that viewer's marks and rights.
    st.feedbackIdentity = identity;
    src.Refresh();
    FeedbackView now = src.Status();
    if (now.Detail) src.Open(now.Detail->ID);
  }
  // A segment the user picked since the last repaint becomes the source's filter.
  if (st.feedbackFilter != st.filterShown) {
    src.SetFilter(feedbackStatusForIndex(st.feedbackFilter));
  }
  FeedbackView view = src.Status();
  // The source's filter is authoritative: the segment is snapped back to it and filterShown is
  // recorded, so only a later pick by the user differs.
  st.feedbackFilter = feedbackStatusIndex(view.Filter);
  st.filterShown = st.feedbackFilter;

  feedbackDrawer d(c, st, in, view, account);
  c.Column([&] {
     if (view.Detail) {
       d.detail();
     } else if (view.DetailLoading || !view.DetailErr.empty()) {
       d.pending();
     } else {
       d.list();
     }
   })
      .FillWidth()
      .Grow()
      .Gap(14);
  // compose() also runs while a send is marked after the form has closed, so the send's outcome is
  // still settled and the flag cleared.
  if (st.feedbackComposeOpen || st.feedbackComposeSent) d.compose();
  if (st.feedbackConfirm != confirmNone) d.deleteDialog();
}

}  // namespace qv::desktop
