/*
 * Builds the desktop's icon set from inline SVG text. Two helpers wrap a drawing body in an svg
 * element that is either outlined or filled in currentColor. Shared fragments let several icons
 * reuse one drawing at different stroke widths or with extra strokes. loadIcons parses every entry
 * into a local set and only then publishes it to one function-local static, which icons() and
 * settingsIcons() read. Until loadIcons has succeeded once, readers see default icons, and a
 * failed load leaves the previous set in place.
 */
#include "internal/desktop/theme/icons.h"

#include <string>

namespace qv::desktop {

namespace {

// An outlined drawing on the 16 × 16 box, 1.3 wide unless the drawing says otherwise.
std::string stroked(const std::string& body, const char* width = "1.3", const char* box = "16") {
  // The view box is square, box by box, so passing "20" gives a 20 × 20 drawing. Round caps and
  // joins apply to every stroke, and a body may still override stroke-width on one of its own
  // elements, as iconChart's bars do.
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ") + box + " " + box +
         "\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"" + width +
         "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" + body + "</svg>";
}

// Filled drawings also take their colour from currentColor, have no stroke, and are always on the
// 16 × 16 box.
std::string filled(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\" fill=\"currentColor\">" +
         body + "</svg>";
}

// Shared by iconMic and panelMicOff, which adds a stroke across it; the two adjacent raw literals
// are joined at compile time into one body.
const std::string mic = R"(<rect x="5.8" y="1.8" width="4.4" height="7.6" rx="2.2"/>)"
                        R"(<path d="M3.5 7.8a4.5 4.5 0 0 0 9 0M8 12.3v2"/>)";
// Shared by panelTasks and stripOriginal, drawn at widths 1.5 and 1.4.
const std::string threeLines = R"(<path d="M3 4.5h10M3 8h10M3 11.5h6"/>)";
// Shared by iconCheck at width 1.6 and stripCheck at width 1.7.
const std::string tick = R"(<path d="M3 8.5l3.2 3.2L13 4.8"/>)";
// Shared by iconFeedbackNote and iconFeedback, which adds two short lines inside it.
const std::string balloon =
    R"(<path d="M3.5 2.5h9A1.5 1.5 0 0 1 14 4v6a1.5 1.5 0 0 1-1.5 1.5H7l-3.5 2.5v-2.5A1.5 1.5 0 0 1 2 10V4a1.5 1.5 0 0 1 1.5-1.5z"/>)";

// A function-local static, constructed on first use, so it holds default icons until loadIcons
// assigns a parsed set.
iconSet& mutableIcons() {
  static iconSet s;
  return s;
}

}  // namespace

// Each Entry pairs a name, used only in the error text, with the slot in the local set that its
// parsed icon fills.
Error loadIcons() {
  iconSet s;
  struct Entry {
    const char* name;
    // Points at a member of the local s below, never at the shared set, so a half-filled set is
    // never visible to readers.
    ui::Icon* slot;
    std::string svg;
  };
  // The svg texts are built here, on every call, by the helpers above. iconLoginBrowser is the one
  // entry on a 20 box. panelSettings fills with the evenodd rule, so its inner circular subpath is
  // left unfilled as a hole.
  const Entry entries[] = {
      {"iconCopy", &s.iconCopy,
       stroked(
           R"(<rect x="5.5" y="5.5" width="8" height="8" rx="1.6"/>)"
           R"(<path d="M10.5 3.5v-.3a1.7 1.7 0 0 0-1.7-1.7H3.2a1.7 1.7 0 0 0-1.7 1.7v5.6a1.7 1.7 0 0 0 1.7 1.7h.3"/>)")},
      {"iconPlay", &s.iconPlay,
       filled(
           R"(<path d="M5 3.2v9.6a.8.8 0 0 0 1.2.7l7.6-4.8a.8.8 0 0 0 0-1.4L6.2 2.5A.8.8 0 0 0 5 3.2z"/>)")},
      {"iconStop", &s.iconStop, filled(R"(<rect x="4.5" y="4.5" width="7" height="7" rx="1.5"/>)")},
      {"iconAgain", &s.iconAgain,
       stroked(R"(<path d="M13.5 8A5.5 5.5 0 1 1 11.9 4.1"/><path d="M12.5 1.8v2.7H9.8"/>)")},
      {"iconCheck", &s.iconCheck, stroked(tick, "1.6")},
      {"iconLoginBrowser", &s.iconLoginBrowser,
       stroked(
           R"(<path d="M11 3h6v6M17 3l-8 8"/>)"
           R"(<path d="M15 12v3.5a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 3 15.5v-9A1.5 1.5 0 0 1 4.5 5H8"/>)",
           "1.5", "20")},
      {"iconFeedbackBug", &s.iconFeedbackBug,
       stroked(
           R"(<circle cx="8" cy="9.5" r="3.8"/><path d="M5.8 6.2a2.4 2.4 0 0 1 4.4 0M8 6v7.3"/>)"
           R"(<path d="M4.2 9.5H2M14 9.5h-2.2M4.7 7.2 3 5.8M11.3 7.2 13 5.8M4.7 11.9 3 13.3M11.3 11.9l1.7 1.4"/>)")},
      {"iconFeedbackIdea", &s.iconFeedbackIdea,
       stroked(
           R"(<path d="M8 1.8a4.2 4.2 0 0 0-2.5 7.6c.6.5 1 1.1 1 1.9v.4h3v-.4c0-.8.4-1.4 1-1.9A4.2 4.2 0 0 0 8 1.8z"/>)"
           R"(<path d="M6.3 14h3.4"/>)")},
      {"iconFeedbackNote", &s.iconFeedbackNote, stroked(balloon)},
      {"iconHome", &s.iconHome,
       stroked(
           R"(<path d="M2.5 7.2 8 2.5l5.5 4.7V13a.8.8 0 0 1-.8.8H3.3a.8.8 0 0 1-.8-.8z"/><path d="M6.5 13.8V10h3v3.8"/>)")},
      {"iconChat", &s.iconChat,
       stroked(
           R"(<path d="M8 2.5c3.3 0 6 2.2 6 5s-2.7 5-6 5c-.8 0-1.6-.1-2.3-.4l-3.2.9.9-2.6C2.5 10 2 8.8 2 7.5c0-2.8 2.7-5 6-5z"/>)")},
      {"iconMic", &s.iconMic, stroked(mic)},
      {"iconSliders", &s.iconSliders,
       stroked(
           R"(<path d="M2 5h2.2M7.4 5H14M2 11h6.4M11.6 11H14"/><circle cx="5.8" cy="5" r="1.6"/><circle cx="10" cy="11" r="1.6"/>)")},
      {"iconSpeaker", &s.iconSpeaker,
       stroked(
           R"(<path d="M2.5 6.2h2.3l3.5-2.9v9.4L4.8 9.8H2.5z"/><path d="M10.8 5.6a3.4 3.4 0 0 1 0 4.8"/>)")},
      {"iconChip", &s.iconChip,
       stroked(
           R"(<rect x="4" y="4" width="8" height="8" rx="1.5"/>)"
           R"(<path d="M6.5 2v2M9.5 2v2M6.5 12v2M9.5 12v2M2 6.5h2M2 9.5h2M12 6.5h2M12 9.5h2"/>)")},
      {"iconPerson", &s.iconPerson,
       stroked(
           R"(<circle cx="8" cy="5.3" r="2.8"/><path d="M2.8 14c.6-2.6 2.7-4.2 5.2-4.2s4.6 1.6 5.2 4.2"/>)")},
      {"iconSignOut", &s.iconSignOut,
       stroked(R"(<path d="M6.5 2.5H3.8a1.3 1.3 0 0 0-1.3 1.3v8.4a1.3 1.3 0 0 0 1.3 1.3h2.7"/>)"
               R"(<path d="m10.5 5 3 3-3 3M13.5 8H6"/>)")},
      {"iconPlug", &s.iconPlug,
       stroked(R"(<path d="M6 1.8v3M10 1.8v3"/><path d="M4.2 4.8h7.6v2.4a3.8 3.8 0 0 1-7.6 0z"/>)"
               R"(<path d="M8 11v1.5a2 2 0 0 0 2 2h2"/>)")},
      {"iconChart", &s.iconChart,
       stroked(
           R"(<path d="M2 13.5h12"/><path d="M4.5 11V8.5M8 11V4.5M11.5 11V6.5" stroke-width="2"/>)")},
      {"iconWallet", &s.iconWallet,
       stroked(R"(<path d="M12.5 5V3.8a1.3 1.3 0 0 0-1.3-1.3H3.8a1.3 1.3 0 0 0-1.3 1.3"/>)"
               R"(<rect x="2.5" y="5" width="11" height="8.5" rx="1.5"/><path d="M10.5 9.2h3"/>)")},
      {"iconBook", &s.iconBook,
       stroked(
           R"(<path d="M8 4.2C6.6 3 4.6 2.6 2 2.8v9.6c2.6-.2 4.6.2 6 1.4 1.4-1.2 3.4-1.6 6-1.4V2.8c-2.6-.2-4.6.2-6 1.4z"/>)"
           R"(<path d="M8 4.2v9.6"/>)")},
      {"iconFeedback", &s.iconFeedback, stroked(balloon + R"(<path d="M5 6h6M5 8.5h4"/>)")},
      {"panelMicOff", &s.panelMicOff, stroked(mic + R"(<path d="M2.5 2.5l11 11"/>)")},
      {"panelStop", &s.panelStop, filled(R"(<rect x="3.5" y="3.5" width="9" height="9" rx="2"/>)")},
      {"panelCancel", &s.panelCancel, stroked(R"(<path d="M4 4l8 8M12 4l-8 8"/>)", "1.5")},
      {"panelTasks", &s.panelTasks, stroked(threeLines, "1.5")},
      {"panelSettings", &s.panelSettings,
       filled(
           R"(<path fill-rule="evenodd" d="M13.45 6.69 L15.14 7.10 L15.14 8.90 L13.45 9.31 L12.77 10.93 L13.69 12.41 L12.41 13.69 L10.93 12.77 L9.31 13.45 L8.90 15.14 L7.10 15.14 L6.69 13.45 L5.07 12.77 L3.59 13.69 L2.31 12.41 L3.23 10.93 L2.55 9.31 L0.86 8.90 L0.86 7.10 L2.55 6.69 L3.23 5.07 L2.31 3.59 L3.59 2.31 L5.07 3.23 L6.69 2.55 L7.10 0.86 L8.90 0.86 L9.31 2.55 L10.93 3.23 L12.41 2.31 L13.69 3.59 L12.77 5.07Z M10.30 8 A2.3 2.3 0 1 0 5.70 8 A2.3 2.3 0 1 0 10.30 8Z"/>)")},
      {"panelBack", &s.panelBack, stroked(R"(<path d="M10 3.5 5.5 8l4.5 4.5"/>)", "1.5")},
      {"stripOriginal", &s.stripOriginal, stroked(threeLines, "1.4")},
      {"stripCheck", &s.stripCheck, stroked(tick, "1.7")},
      {"stripChevronUp", &s.stripChevronUp, stroked(R"(<path d="M3.5 10 8 5.5l4.5 4.5"/>)", "1.6")},
      {"stripChevronDown", &s.stripChevronDown,
       stroked(R"(<path d="M3.5 6 8 10.5 12.5 6"/>)", "1.6")},
      {"stripMore", &s.stripMore,
       filled(
           R"(<circle cx="3.5" cy="8" r="1.3"/><circle cx="8" cy="8" r="1.3"/><circle cx="12.5" cy="8" r="1.3"/>)")},
      {"stripSend", &s.stripSend, stroked(R"(<path d="M2.5 8H13M9 4l4 4-4 4"/>)", "1.5")},
  };
  // Stops at the first icon that does not parse and returns the parser's error prefixed with
  // "desktop: icon " and the entry's name; the local s is then discarded.
  for (const Entry& e : entries) {
    Result<ui::Icon> icon = ui::Icon::Parse(e.svg);
    if (!icon) return Wrap(icon.error(), std::string("desktop: icon ") + e.name);
    *e.slot = *icon;
  }
  // One copy into the shared static. Callers already holding the reference from icons() see the
  // new icons from here on.
  mutableIcons() = s;
  // A null Error means success.
  return nullptr;
}

// A read-only view of the shared set. It is the same object on every call, so a reference stays
// valid across later loads.
const iconSet& icons() { return mutableIcons(); }

// Copies six icons out of the current set in a fixed order; before loadIcons succeeds they are
// default icons.
std::array<ui::Icon, 6> settingsIcons() {
  const iconSet& s = icons();
  return {s.iconSliders, s.iconSpeaker, s.iconChip, s.iconPerson, s.iconPlug, s.iconChart};
}

}  // namespace qv::desktop
