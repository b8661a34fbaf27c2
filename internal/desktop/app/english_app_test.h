#pragma once
// The App the tests build: English, around a core state the test owns.

#include <memory>
#include <utility>

#include "internal/desktop/app/app.h"

namespace qv::desktop {

// The English texts the plans and views are checked against.
inline const i18n::Messages& M() { return i18n::En(); }
// A fixed instant for the plans that follow the clock.
inline const Time t0 = FromUnixNano(1'700'000'000'000'000'000);

// An App around `state` whose texts are English; `runner` may be null.
inline std::unique_ptr<App> EnglishApp(std::shared_ptr<runnerActions> runner, core::State* state) {
  std::unique_ptr<App> app = New(std::move(runner), state);
  auto loc = std::make_shared<localization>();
  loc->current = i18n::NewCurrent("en");
  app->localization = loc;
  return app;
}

}  // namespace qv::desktop
