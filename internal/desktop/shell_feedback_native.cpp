// The Feedback tab on the shell: the tab drawn from the shell's feedback state and the account's
// view, and the sign-in it opens over the main window. UI thread.

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"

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
