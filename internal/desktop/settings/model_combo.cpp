#include "internal/desktop/settings/model_combo.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/unicode_case.h"
#include "internal/base/utf8.h"
#include "internal/desktop/settings/settings_rows.h"

namespace qv::desktop {

namespace {

// Room the toolkit keeps at the trailing edge of a combo box for its drop-down arrow.
constexpr float arrowRoom = 24;

}  // namespace

std::vector<std::string> matchingModels(const std::vector<std::string>& options,
                                        std::string_view query) {
  std::string q = LowerText(TrimSpace(query));
  if (q.empty()) return options;
  std::vector<std::string> prefix, inside;
  for (const std::string& o : options) {
    std::string lower = LowerText(o);
    size_t at = lower.find(q);
    if (at == 0) {
      prefix.push_back(o);
    } else if (at != std::string::npos) {
      inside.push_back(o);
    }
  }
  prefix.insert(prefix.end(), inside.begin(), inside.end());
  return prefix;
}

ui::El modelCombo(ui::Ctx& c, std::string* model, const std::vector<std::string>& options) {
  const ui::Theme& t = c.Theme();
  float u = spacingUnit(c);
  ui::El box = c.ComboBox(model);
  box.Padding(1.5f * u, std::max(2.5f * u, arrowRoom), 1.5f * u, 2.5f * u)
      .Radius(t.Radius)
      .Background(t.Surface)
      .Border(t.Border, 1);
  // The toolkit says "filtering" once the user has typed since the list opened; a list opened by
  // a click alone offers every name, whatever the field holds.
  box.Items(box.Filtering() ? matchingModels(options, *model) : options);

  bool& wasOpen = c.Local<bool>(box, "modelComboWasOpen");
  bool& caretToEnd = c.Local<bool>(box, "modelComboCaretToEnd");
  int count = static_cast<int>(RuneCount(*model));
  bool clicked = box.Clicked();
  if (clicked && !wasOpen) box.SetSelection(0, count);
  wasOpen = box.Open() || clicked;
  // The toolkit has already written the chosen item into the bound name; the caret follows
  // once the field shows it.
  if (box.Chosen() >= 0) {
    caretToEnd = true;
  } else if (caretToEnd) {
    box.SetSelection(count, count);
    caretToEnd = false;
  }
  return box;
}

}  // namespace qv::desktop
