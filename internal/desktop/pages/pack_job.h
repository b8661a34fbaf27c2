#pragma once
// The model pack reports as the desktop pages read them, and what a row needs to know about a
// list of packs. The shell's single download job that fetches them (`downloadPackages`,
// `startGuideJob`, `pauseGuideDownload`, `downloadModel`, `explain`) is declared with the
// shell's other operations in shell.h and lives in shell_pack_job.cpp.
//
// Pure functions: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/app/preferences.h"

namespace qv::desktop {

// The packs a desktop page can download.
inline constexpr std::string_view packASR = "asr";
inline constexpr std::string_view packGuard = "guard";
inline constexpr std::string_view packTTS = "tts";
inline constexpr std::string_view packCleanup = "cleanup";

// The local cleanup model's packs.
inline const std::vector<std::string> LocalPolishPackages = {std::string(packCleanup)};

// What a row needs to know about a list of pack ids.
struct ResourceRow {
  std::vector<std::string> Needed;   // the requested ids, in order
  std::vector<std::string> Missing;  // those not installed, in order (duplicates kept)
  int64_t MissingBytes = 0;          // Bytes of the missing packs (no report: 0)
  bool SizeKnown = true;             // every missing pack has a report with Bytes above 0
  bool AllInstalled = true;          // nothing is missing
  bool operator==(const ResourceRow&) const = default;
};

// The reports of the four downloadable packs ("asr", "tts", "guard", "cleanup"), in the order
// given; any other pack (the seeded voice-activity pack) is dropped.
std::vector<ModelReport> settingsModelReports(std::vector<ModelReport> reports);

// The row of `ids` over `reports`: an "outdated" pack counts as missing with its whole size,
// whatever part of it a paused download already fetched. A later report of an id replaces an
// earlier one.
ResourceRow ResourceRowFor(const std::vector<std::string>& ids,
                           const std::vector<ModelReport>& reports);

// Whether the job's row list is the row's ids: not empty and equal element by element.
bool downloadCovers(const std::vector<std::string>& rowList, const std::vector<std::string>& ids);

}  // namespace qv::desktop
