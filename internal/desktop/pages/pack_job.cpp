// The model pack reports as the pages read them: the downloadable packs, what a row of packs still
// needs, and whether a download covers a row. Pure functions; any thread.

#include "internal/desktop/pages/pack_job.h"

#include <algorithm>
#include <map>

namespace qv::desktop {

std::vector<ModelReport> settingsModelReports(std::vector<ModelReport> reports) {
  std::erase_if(reports, [](const ModelReport& r) {
    return r.ID != packASR && r.ID != packTTS && r.ID != packGuard && r.ID != packCleanup;
  });
  return reports;
}

ResourceRow ResourceRowFor(const std::vector<std::string>& ids,
                           const std::vector<ModelReport>& reports) {
  struct known {
    bool installed = false;
    int64_t bytes = 0;
  };
  std::map<std::string, known> byID;
  for (const ModelReport& r : reports) byID[r.ID] = known{r.State == "installed", r.Bytes};
  ResourceRow row;
  row.Needed = ids;
  for (const std::string& id : ids) {
    auto it = byID.find(id);
    if (it != byID.end() && it->second.installed) continue;
    row.AllInstalled = false;
    row.Missing.push_back(id);
    int64_t bytes = it == byID.end() ? 0 : it->second.bytes;
    // Saturating: sizes come from a manifest, and a sum that wraps would show a tiny download.
    if (bytes > 0 && row.MissingBytes > INT64_MAX - bytes) {
      row.MissingBytes = INT64_MAX;
    } else {
      row.MissingBytes += bytes;
    }
    if (it == byID.end() || it->second.bytes <= 0) row.SizeKnown = false;
  }
  return row;
}

bool downloadCovers(const std::vector<std::string>& rowList, const std::vector<std::string>& ids) {
  return !rowList.empty() && rowList == ids;
}

}  // namespace qv::desktop
