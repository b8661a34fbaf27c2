// The voice panel's view: on every repaint a fresh snapshot is projected and framed with the
// strip's joined row, a top row of controls with the notification badge, the content (the body,
// the task detail card, the sign-in surface or the onboarding guide) and a one-line caption.

#include "internal/base/gofmt.h"
#include "internal/desktop/panel_body.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/voice/panel_frame.h"

namespace qv::desktop {

namespace {

// The frame's pieces for one paint.
class framePainter {
 public:
  // Keeps references into the panelPaint, so it must not outlive the panelPaint it was built from;
  // panelView keeps both on its stack for one paint.
  framePainter(const panelPaint& p, bool setup, privacyInputs privacy)
      : p(p), sh(p.sh), c(p.c), pal(p.pal), m(p.m), setup(setup), privacy(std::move(privacy)) {}

  // During setup the row is dropped when its plan is not visible; outside setup joinedStripRow
  // always gets the plan.
  void joinedRowView() {
    stripPlan plan = sh.panelRowPlan(p.snap, sh.clock());
    if (setup && !plan.Visible) return;
    sh.joinedStripRow(c, plan, pal, sh.panelRowOnTop);
  }

  // The leading spacer pushes the actions and the badge to the right edge.
  void topRowView() {
    c.Row([&] {
       c.Spacer();
       topActions();
       noticeBadge();
     })
        .FillWidth()
        .Height(topRowH)
        .NoShrink()
        .Padding(4, 20)
        .Gap(8)
        .Align(ui::Align::Center);
  }

  // The stop chip is hidden while quitting; a click on it sends cancelTask.
  void topActions() {
    slotPlan plan = panelSlots(p.st, p.vm, sh.detailOpen, m);
    if (!plan.Stop.empty() && !sh.quitting) {
      if (slotChip(c, nullptr, plan.Stop, plan.StopDanger ? pal.danger : pal.muted)) {
        sh.send({actionKind::cancelTask, {}, false, {}});
      }
    }
    // The primary button is skipped when it has no label, when its icon is stop (the chip already
    // covers that), and during setup when its icon is the microphone.
    bool drawn = !plan.Primary.empty() && plan.PrimaryIcon != slotIcon::slotIconStop &&
                 !(setup && plan.PrimaryIcon == slotIcon::slotIconMic);
    if (!drawn) return;
    // A disabled button is still drawn, with no effect, while quitting, saving, waiting for a
    // restart or without a runner.
    bool disabled = sh.quitting || sh.saving || sh.restartRequired || !sh.app->Runner();
    if (slotPrimary(c, slotGlyph(plan.PrimaryIcon), plan.Primary, disabled, pal)) {
      sh.primaryAction(p.st);
    }
  }

  // No badge without notice lines; the badge shows the glyph and the count, and its accessible
  // label has the notices text and the count.
  void noticeBadge() {
    std::vector<noticeLine> lines = noticeLines(sh.errText, sh.app->Notices(m));
    if (lines.empty()) return;
    int n = static_cast<int>(lines.size());
    std::string text = Sprintf("%s %d", "\xE2\x9A\xA0", n);
    shell* s = &sh;
    ui::El badge =
        c.Button(Sprintf("%s %d", m.Panel.Notices, n), [&] { c.Text(text).Color(pal.warning); });
    // The click lands after this paint, so it captures the shell pointer rather than the painter;
    // toggling noticesOpen opens or closes the popover below.
    badge.Plain().Color(pal.warning).Padding(4, 9).Tooltip(m.Panel.Notices).OnClick([s] {
      s->noticesOpen = !s->noticesOpen;
    });
    c.Popover(&sh.noticesOpen, badge, [&] {
      c.Column([&] {
         for (const noticeLine& l : lines) {
           c.Text(l.Text).FontSize(12).Color(l.Danger ? pal.danger : pal.warning);
         }
         // The privacy detail is left out of the popover during setup.
         if (!setup) c.Text(privacyDetail(m, privacy)).FontSize(11).Color(pal.faint);
       })
          .Gap(6)
          .Padding(10)
          .MaxWidth(panelW - 40);
    });
  }

  // The row keeps captionH even when the text is empty, so the content above does not jump when a
  // caption comes or goes.
  void captionView() {
    captionLine line = panelCaption(m, sh.app->DictationFeedback(), privacy);
    c.Row([&] {
       if (line.Text.empty()) return;
       ui::Color color = line.Tone == captionLine::tone::warning ? pal.warning
                         : line.Tone == captionLine::tone::muted ? pal.muted
                                                                 : pal.faint;
       c.Text(line.Text).FontSize(10.5f).Color(color).Ellipsis();
     })
        .FillWidth()
        .Height(captionH)
        .NoShrink()
        .Center();
  }

  // Returns false when there is no account or no login body, which tells content to close the
  // panel login.
  bool loginPanelView() {
    std::shared_ptr<AccountSource> account = sh.app->Account();
    if (!account || !sh.loginBody) return false;
    AccountView status = account->Status();
    c.Scroll(nullptr,
             [&] {
               c.Column([&] {
                  sh.loginBody(c, pal, m, *account, status, m.Feedback.LoginSubtitleTalk);
                })
                   .FillWidth()
                   .Gap(10);
             })
        .FillWidth()
        .Grow()
        .Shrink()
        .Padding(0, 18, 8, 18);
    return true;
  }

  // The panel's own login comes first, unless a task is pending or setup is shown; a login that
  // cannot be drawn is closed so it is not tried again. Outside setup the detail card or the body
  // follows; in setup the guide or a spacer.
  void content() {
    if (sh.login.loginOpen && sh.login.loginOwner == static_cast<int>(loginSurface::loginPanel) &&
        !p.vm.Pending && !setup) {
      if (loginPanelView()) return;
      sh.login.loginOpen = false;
      sh.login.loginOwner = static_cast<int>(loginSurface::loginNone);
    }
    if (!setup) {
      if (sh.detailOpen) {
        detailCard(p);
      } else {
        bodyView(p);
      }
      return;
    }
    if (sh.guideView) {
      c.Column([&] { sh.guideView(c, pal, m); }).FillWidth().Grow().Shrink();
    } else {
      c.Spacer();
    }
  }

 private:
  const panelPaint& p;
  shell& sh;
  ui::Ctx& c;
  const instrumentPalette& pal;
  const i18n::Messages& m;
  bool setup;
  privacyInputs privacy;
};

}  // namespace

void shell::panelView(ui::Ctx& c) {
  bool dk = dark();
  instrumentPalette pal = palette();
  c.SetTheme(instrumentTheme(dk, pal));

  core::Snapshot snap = app->state->Snapshot();
  State st = phaser.State(snap, permission(snap), clock());
  i18n::Messages m = messages();
  ViewModel vm = Project(snap, m);
  if (settleLogin) settleLogin();
  // The detail card closes once there is no task or the task is still pending.
  if (!vm.Task || vm.Pending) detailOpen = false;

  // Setup means nothing is pending and either the state is unready or the guide hook holds the
  // page for this snapshot.
  bool setup =
      !vm.Pending && (st == State::StateUnready || (guideHoldsPage && guideHoldsPage(snap)));
  privacyInputs privacy;
  privacy.sessionOpen = snap.SessionOpen;
  privacy.muted = snap.Muted;
  privacy.route = app->Route();
  if (panelPrefs) {
    if (std::optional<panelPreferences> prefs = panelPrefs())
      privacy.ttsProvider = prefs->TTSProvider;
  }

  panelPaint p{*this, c, pal, m, snap, vm, st};
  framePainter f(p, setup, std::move(privacy));
  c.Root().Background(ui::Color{});
  // One flag puts the joined row at the top or the bottom, and the panel corners follow the same
  // choice.
  bool onTop = panelRowOnTop;
  c.Column([&] {
     if (onTop) f.joinedRowView();
     f.topRowView();
     f.content();
     f.captionView();
     if (!onTop) f.joinedRowView();
   })
      .FillWidth()
      .FillHeight()
      .Background(pal.bg)
      .Radius(panelCorners(onTop))
      .Clip();
}

}  // namespace qv::desktop
