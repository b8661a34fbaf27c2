// The Usage tab's drawing: the title with the currency, the period, the cards, the day calendar,
// the hour grid, the model table and the speech lines.

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/account/usageview.h"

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
