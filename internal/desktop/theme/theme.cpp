/*
 * Turns two built-in tables of hexadecimal colour texts into the desktop's palettes. The tables
 * are flattened into named texts such as "dark.bg" or "teal.light.heat2". tables() parses them
 * once into a name-to-colour map and splits that into a dark and a light base palette plus a
 * light/dark accentSet pair for each accent name. palette() copies a base and overwrites its
 * accent roles from the chosen set, and instrumentTheme() maps the result onto a toolkit theme.
 * The parsed tables are a call_once static that never changes afterwards; a parse failure leaves
 * them default-constructed and records the error for themeError().
 */
#include "internal/desktop/theme/theme.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace qv::desktop {

namespace {

// Role names in table order, with the dark and the light base.
struct BaseRow {
  const char* role;
  const char* dark;
  const char* light;
};

// Twenty-five roles; builtinThemeTexts turns each row into two texts, "dark.ROLE" and
// "light.ROLE".
constexpr BaseRow baseRows[] = {
    {"bg", "#0A0A0A", "#FFFFFF"},           {"surface", "#171717", "#FAFAFA"},
    {"surfaceHover", "#262626", "#F4F4F5"}, {"surfacePressed", "#404040", "#E4E4E7"},
    {"bar", "#0A0A0A", "#FAFAFA"},          {"divider", "#262626", "#E4E4E7"},
    {"text", "#FAFAFA", "#09090B"},         {"muted", "#A1A1AA", "#3F3F46"},
    {"faint", "#8A8A93", "#71717A"},        {"accent", "#FAFAFA", "#18181B"},
    {"accentHover", "#F4F4F5", "#27272A"},  {"accentPressed", "#E4E4E7", "#3F3F46"},
    {"accentText", "#171717", "#FAFAFA"},   {"success", "#4ADE80", "#15803D"},
    {"warning", "#E0B341", "#A16207"},      {"danger", "#FF6467", "#DC2626"},
    {"ballBorder", "#FFFFFF1A", "#E4E4E7"},  // white at alpha 26 in the dark
    {"switchOff", "#52525B", "#C3C3C6"},    {"switchOffKnob", "#FAFAFA", "#FFFFFF"},
    {"switchOnKnob", "#171717", "#FFFFFF"}, {"heat1", "#3F3F46", "#D4D4D8"},
    {"heat2", "#52525B", "#A1A1AA"},        {"heat3", "#8A8A93", "#52525B"},
    {"heat4", "#D4D4D8", "#3F3F46"},        {"heat5", "#FAFAFA", "#18181B"},
};

// accent, hover, pressed, text, onKnob, heat 1 to 5.
struct AccentRow {
  const char* name;
  const char* variant;
  // Indexed like accentFields: 0 to 4 are the single roles and 5 to 9 the heat ramp.
  const char* colours[10];
};

// Each named accent has one light and one dark row. mono has no row here and is derived from the
// bases instead.
constexpr AccentRow accentRows[] = {
    {"blue",
     "light",
     {"#1D4ED8", "#1E40AF", "#1E3A8A", "#FFFFFF", "#FFFFFF", "#BFDBFE", "#93C5FD", "#3B82F6",
      "#1D4ED8", "#1E3A8A"}},
    {"blue",
     "dark",
     {"#60A5FA", "#93C5FD", "#3B82F6", "#0A1A33", "#0A1A33", "#1E3A8A", "#1D4ED8", "#2563EB",
      "#60A5FA", "#BFDBFE"}},
    {"indigo",
     "light",
     {"#4F46E5", "#4338CA", "#3730A3", "#FFFFFF", "#FFFFFF", "#C7D2FE", "#A5B4FC", "#6366F1",
      "#4338CA", "#312E81"}},
    {"indigo",
     "dark",
     {"#818CF8", "#A5B4FC", "#6B6EF3", "#0B0B1F", "#0B0B1F", "#312E81", "#3730A3", "#4F46E5",
      "#818CF8", "#C7D2FE"}},
    {"violet",
     "light",
     {"#7C3AED", "#6D28D9", "#5B21B6", "#FFFFFF", "#FFFFFF", "#DDD6FE", "#C4B5FD", "#8B5CF6",
      "#6D28D9", "#4C1D95"}},
    {"violet",
     "dark",
     {"#A78BFA", "#C4B5FD", "#9168F7", "#1E1033", "#1E1033", "#4C1D95", "#5B21B6", "#7C3AED",
      "#A78BFA", "#DDD6FE"}},
    {"teal",
     "light",
     {"#0F766E", "#115E59", "#134E4A", "#FFFFFF", "#FFFFFF", "#5EEAD4", "#2DD4BF", "#14B8A6",
      "#0F766E", "#134E4A"}},
    {"teal",
     "dark",
     {"#2DD4BF", "#5EEAD4", "#14B8A6", "#042F2E", "#042F2E", "#134E4A", "#115E59", "#0D9488",
      "#2DD4BF", "#99F6E4"}},
    {"orange",
     "light",
     {"#C2410C", "#9A3412", "#7C2D12", "#FFFFFF", "#FFFFFF", "#FBD5B5", "#FBBF85", "#F59245",
      "#DD6A15", "#9A3412"}},
    {"orange",
     "dark",
     {"#FF943A", "#FFA65A", "#F5852A", "#1A1207", "#1A1207", "#5A3416", "#7C4214", "#B35A1A",
      "#F07E2A", "#FFC47E"}},
};

// The last part of each accent text's name; for example, index 7 of the violet dark row becomes
// "violet.dark.heat3".
constexpr const char* accentFields[10] = {"accent", "hover", "pressed", "text",  "onKnob",
                                          "heat1",  "heat2", "heat3",   "heat4", "heat5"};

// Filled once by tables(). err stays null on success; on failure every other member keeps its
// default value.
struct Tables {
  instrumentPalette dark, light;
  // Keyed by accent name, holding the light set first and the dark set second. std::less<> lets
  // accentSets look up a string_view without building a string.
  std::map<std::string, std::pair<accentSet, accentSet>, std::less<>> accents;
  Error err;
};

// Stops at the first text that does not parse and names it in the error. If a name repeats, the
// later text wins in the map.
Result<std::map<std::string, Color, std::less<>>> parseAll(const themeTexts& texts) {
  std::map<std::string, Color, std::less<>> out;
  for (const auto& [name, text] : texts) {
    Result<Color> c = ui::ParseColor(text);
    if (!c) return Wrap(c.error(), "desktop: theme: " + name);
    out[name] = *c;
  }
  return out;
}

instrumentPalette baseFrom(const std::map<std::string, Color, std::less<>>& c,
                           const std::string& v) {
  // A role missing from the map yields a default Color rather than an error; the built-in texts
  // contain every role.
  auto get = [&](const char* role) {
    auto it = c.find(v + "." + role);
    return it == c.end() ? Color{} : it->second;
  };
  instrumentPalette p;
  p.bg = get("bg");
  p.surface = get("surface");
  p.surfaceHover = get("surfaceHover");
  p.surfacePressed = get("surfacePressed");
  p.bar = get("bar");
  p.divider = get("divider");
  p.text = get("text");
  p.muted = get("muted");
  p.faint = get("faint");
  p.accent = get("accent");
  p.accentHover = get("accentHover");
  p.accentPressed = get("accentPressed");
  p.accentText = get("accentText");
  p.success = get("success");
  p.warning = get("warning");
  p.danger = get("danger");
  p.ballBorder = get("ballBorder");
  p.switchOff = get("switchOff");
  p.switchOffKnob = get("switchOffKnob");
  p.switchOnKnob = get("switchOnKnob");
  // Roles heat1 to heat5 fill heat[0] to heat[4].
  for (int i = 0; i < 5; ++i)
    p.heat[static_cast<size_t>(i)] = get(("heat" + std::to_string(i + 1)).c_str());
  return p;
}

// mono reuses the base's own accent roles, so palette(dark, "mono") returns the base unchanged.
accentSet monoFrom(const instrumentPalette& base) {
  return {base.accent,     base.accentHover,  base.accentPressed,
          base.accentText, base.switchOnKnob, base.heat};
}

const Tables& tables() {
  static Tables t;
  static std::once_flag once;
  // std::call_once makes the first caller, on any thread, fill t, and any concurrent caller waits
  // until it is done.
  std::call_once(once, [] {
    Result<std::map<std::string, Color, std::less<>>> all = parseAll(builtinThemeTexts());
    // On a parse failure nothing else is filled: darkInstrument and lightInstrument return default
    // palettes, and accentSets finds no name.
    if (!all) {
      t.err = all.error();
      return;
    }
    t.dark = baseFrom(*all, "dark");
    t.light = baseFrom(*all, "light");
    for (const std::string& name : accentOrder()) {
      if (name == "mono") {
        t.accents[name] = {monoFrom(t.light), monoFrom(t.dark)};
        continue;
      }
      auto set = [&](const char* variant) {
        // at() cannot miss once parsing has succeeded, because each name in accentOrder other than
        // mono has a light and a dark row with all ten fields.
        auto get = [&](int i) { return all->at(name + "." + variant + "." + accentFields[i]); };
        return accentSet{get(0), get(1), get(2),
                         get(3), get(4), {get(5), get(6), get(7), get(8), get(9)}};
      };
      // Stored as {light, dark}, the same order as mono's pair above.
      t.accents[name] = {set("light"), set("dark")};
    }
  });
  return t;
}

}  // namespace

// Built once by the immediately invoked lambda: 25 base roles × 2 appearances, then 10 accent rows
// × 10 fields, 150 texts in all.
const themeTexts& builtinThemeTexts() {
  static const themeTexts texts = [] {
    themeTexts out;
    for (const BaseRow& r : baseRows) {
      out.emplace_back(std::string("dark.") + r.role, r.dark);
      out.emplace_back(std::string("light.") + r.role, r.light);
    }
    for (const AccentRow& r : accentRows) {
      for (int i = 0; i < 10; ++i) {
        out.emplace_back(std::string(r.name) + "." + r.variant + "." + accentFields[i],
                         r.colours[i]);
      }
    }
    return out;
  }();
  return texts;
}

// Parses the texts without touching the shared tables, so any list can be checked.
Error checkThemeTexts(const themeTexts& texts) {
  Result<std::map<std::string, Color, std::less<>>> all = parseAll(texts);
  return all ? nullptr : all.error();
}

const std::vector<std::string>& accentOrder() {
  static const std::vector<std::string> order = {"blue", "indigo", "violet",
                                                 "teal", "orange", "mono"};
  return order;
}

// Both return references into the static tables, which are filled on first use.
const instrumentPalette& darkInstrument() { return tables().dark; }
const instrumentPalette& lightInstrument() { return tables().light; }

const std::pair<accentSet, accentSet>* accentSets(std::string_view name) {
  const auto& a = tables().accents;
  auto it = a.find(name);
  return it == a.end() ? nullptr : &it->second;
}

Error themeError() { return tables().err; }

// Falls back to blue when the name is unknown or empty. For example, palette(false, "pink") takes
// blue's light set, with accent #1D4ED8. If even blue is absent because the tables failed to
// parse, the base is returned as it is.
instrumentPalette palette(bool dark, std::string_view accent) {
  instrumentPalette p = dark ? darkInstrument() : lightInstrument();
  const auto* sets = accentSets(accent);
  if (sets == nullptr) sets = accentSets("blue");
  if (sets == nullptr) return p;
  // The pair holds the light set first and the dark set second.
  const accentSet& s = dark ? sets->second : sets->first;
  p.accent = s.accent;
  p.accentHover = s.hover;
  p.accentPressed = s.pressed;
  p.accentText = s.text;
  p.switchOnKnob = s.onKnob;
  // The whole five-step ramp is replaced together. Roles such as bg, switchOff and ballBorder
  // always stay the base's.
  p.heat = s.heat;
  return p;
}

ui::Theme instrumentTheme(bool dark, const instrumentPalette& p) {
  // Starts from the toolkit's default theme, so fields not set here, such as metrics, keep the
  // toolkit's values.
  ui::Theme t = ui::DefaultTheme(dark);
  t.Dark = dark;
  t.Background = p.bg;
  t.Surface = p.surface;
  t.SurfaceHover = p.surfaceHover;
  t.SurfacePressed = p.surfacePressed;
  t.Border = p.divider;
  t.Text = p.text;
  // The toolkit's muted text takes the faint role, not muted.
  t.MutedText = p.faint;
  t.Accent = p.accent;
  t.AccentHover = p.accentHover;
  t.AccentPressed = p.accentPressed;
  t.AccentText = p.accentText;
  t.Success = p.success;
  t.Warning = p.warning;
  t.Danger = p.danger;
  // Selection and focus ring are the accent at alpha 64 and 140 out of 255.
  t.Selection = p.accent.WithAlpha(64);
  t.FocusRing = p.accent.WithAlpha(140);
  return t;
}

ui::Theme mainWindowTheme(float textScale, bool dark, const instrumentPalette& p) {
  ui::Theme t = instrumentTheme(dark, p);
  // For example, a text scale of 1.25 gives 14 × 1.25 = 17.5.
  t.FontSize = 14 * textScale;
  return t;
}

float measureW(const ui::Ctx& c, float size, float padding,
               const std::vector<std::string>& samples) {
  float widest = 0;
  // Each sample is measured at size × the context's text scale. With no samples, widest stays 0
  // and only the padding is returned.
  for (const std::string& s : samples)
    widest = std::max(widest, c.MeasureText(s, size * c.TextScale()).W);
  return widest + padding;
}

Color iconAccent(std::string_view accent) {
  const auto* sets = accentSets(accent);
  if (sets == nullptr) sets = accentSets("blue");
  // A default Color is returned when the tables did not parse.
  if (sets == nullptr) return {};
  // Always the light variant, whatever the appearance, with alpha forced to 255.
  return sets->first.accent.WithAlpha(255);
}

}  // namespace qv::desktop
