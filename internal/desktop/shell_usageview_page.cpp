// The Usage tab on the shell: the tab drawn from the shell's usage state, and the rate fetch on a
// thread of the shell that repaints when it ends. UI thread, but for the fetch.

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/account/usageview.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

void shell::settingsUsagePage(ui::Ctx& c) {
  i18n::Messages m = messages();
  instrumentPalette pal = palette();
  std::shared_ptr<usage::Store> ledger = app->Usage();
  std::optional<usageSnapshot> snap;
  if (ledger) snap = readUsage(*ledger);
  usagePageInputs in;
  in.ledger = snap ? &*snap : nullptr;
  in.m = &m;
  in.pal = &pal;
  in.now = clock();
  in.currencyIdx = &currencyIdx;
  in.setCurrency = draftCurrency ? draftCurrency : [this](std::string cur) {
    draft.UsageCurrency = std::move(cur);
  };
  desktop::usagePage(c, usageState, in);
}

void shell::refreshUsageRate() {
  std::shared_ptr<usage::Store> ledger = app->Usage();
  if (!ledger || quitting.load() || !ledger->RateStale(clock())) return;
  if (rateRefreshing.exchange(true)) return;
  spawn([this, ledger] {
    // A failure is the ledger's to keep (RateProblem); the page shows it on the next repaint.
    (void)ledger->RefreshRate(Background());
    rateRefreshing = false;
    postToMain([this] { invalidate(); });
  });
}

}  // namespace qv::desktop
