#pragma once
// What the local model rows show of the model packs, apart from drawing them: the size of what is
// still to fetch, the progress of the running download job over its packs, the download button's
// label, the guide card's time estimate and the local polish row's state line. The rows
// themselves (capability rows, download controls, the guide's download card, the local polish
// row and its repair controls, the Models tab's pack rows) are shell operations declared in
// shell.h and drawn in local_model_rows.cpp.
//
// Pure functions of their arguments: any thread (the rows call them on the UI thread).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/desktop/app/preferences.h"
#include "internal/desktop/pages/pack_job.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

// The local voice's packs.
inline const std::vector<std::string> ReadAloudPackages = {std::string(packTTS)};

// `bytes` in whole mebibytes, rounded up (1 byte is 1; 1,048,577 bytes are 2); 0 for none.
int64_t mebibytesUp(int64_t bytes);

// How far the running job has got over its packs `set`, in the packs' own sizes: a pack counts
// with its whole size once installed, with its size times the arrived share (capped at the whole)
// while in transfer, and not at all without a known length. Packs of unknown size are left out.
struct packProgress {
  int64_t done = 0;
  int64_t total = 1;  // never below 1
  double fraction() const;
  int percent() const;  // whole percent, 0 to 100
};
packProgress runningProgress(const std::vector<ModelReport>& reports,
                             const std::vector<std::string>& set);

// The label of a row's download button: "Resume" while the job is paused, else the caller's
// failure label after a failed job (when it gives one), else "Download", with the size still to
// fetch when it is known.
std::string downloadButtonLabel(const ResourceRow& row, bool paused, bool failed,
                                std::string_view failureLabel, const i18n::Messages& m);

// The guide card's estimate: whole seconds rounded up; under a minute in seconds, else in
// minutes rounded up.
std::string remainingText(Duration remaining, const i18n::Messages& m);

// What the local polish row knows when it draws its state line.
struct localPolishFacts {
  bool on = false;         // the drafted switch
  bool saved = false;      // the committed dictation_local_polish
  bool warming = false;    // the model is being warmed up after a download
  bool broken = false;     // installed, but the model failed to load or to answer
  bool installed = false;  // the cleanup pack is installed
  bool reports = false;    // the Reports hook is installed
};
std::string localPolishLine(const localPolishFacts& f, const i18n::Messages& m);

}  // namespace qv::desktop
