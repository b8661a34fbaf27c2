// The Feedback tab's drawing: the page frame that loads and reloads, the list with its toolbar
// and paging, the pending and detail pages with replies and the reply box, the compose modal and
// the delete confirmation.

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

void shell::openSignInWindow(int note) { desktop::openSignInWindow(login, note); }

void shell::feedbackPage(ui::Ctx& c, const instrumentPalette& pal) {
  i18n::Messages m = messages();
  feedbackPageInputs in;
  in.feedback = app->Feedback();
  in.account = app->Account();
  in.m = &m;
  in.pal = &pal;
  in.signIn = [this] { openSignInWindow(loginAboutFeedback); };
  desktop::feedbackPage(c, feedbackState, in);
}

}  // namespace qv::desktop
