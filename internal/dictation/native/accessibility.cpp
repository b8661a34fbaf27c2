#include "internal/dictation/native/accessibility.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/dictation/native/text_insert.h"
#include "internal/dictation/native/text_units.h"
#include "internal/dictation/native/x11_desktop.h"

namespace qv::dictation::native {

namespace {

using Steady = std::chrono::steady_clock;

// Each request to an application gives up after this long.
constexpr int requestTimeoutMs = 300;
// The focused-element search gives up after this long, after this many applications, and
// after visiting this many elements (a walk of a huge tree is no use to a dictation).
constexpr auto searchLimit = std::chrono::seconds(1);
constexpr int searchApps = 4;
constexpr int searchNodes = 5000;
constexpr int childrenLimit = 1000;
// A failed look for the bus is not repeated sooner than this.
constexpr auto probePause = std::chrono::seconds(2);

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;
using Obj = Ref<AtspiAccessible>;

// A GError slot that frees what it holds.
class Err {
 public:
  ~Err() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  // Whether the request got no answer in time: the library's own limit ("timeout from dbind")
  // or the bus's ("Did not receive a reply"), both in the library's error domain, whose
  // constants it keeps to itself.
  bool noReply() const {
    if (!e_ || !e_->message || std::string_view(g_quark_to_string(e_->domain)) != "atspi_error") {
      return false;
    }
    std::string_view m(e_->message);
    return m.find("timeout") != std::string_view::npos ||
           m.find("Did not receive a reply") != std::string_view::npos;
  }

 private:
  GError* e_ = nullptr;
};

std::string take(gchar* s) {
  if (!s) return "";
  std::string out(s);
  g_free(s);
  return out;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), state);
}

// The library answers a property read whose reply did not come in time with the property's
// default (no characters, a caret at -1) and drops the error that says so, where a method call
// keeps it. Such a read lasts the whole request time-out, which an answer never does: a read that
// gave the default after this long (a little under the time-out) got no answer.
constexpr auto propertyNoAnswer = std::chrono::milliseconds(requestTimeoutMs * 9 / 10);

bool unanswered(Steady::time_point asked) { return Steady::now() - asked >= propertyNoAnswer; }

// The text's number of characters, or -1 when it cannot be told; `late` (may be null) is set when
// that is because the application did not answer in time. Without that care, a busy application
// would read as an empty field.
gint characterCount(AtspiText* t, bool* late) {
  const Steady::time_point asked = Steady::now();
  Err err;
  const gint n = atspi_text_get_character_count(t, err.out());
  const bool noAnswer = err ? err.noReply() : n < 0 || (n == 0 && unanswered(asked));
  if (late) *late = noAnswer;
  return err || noAnswer || n < 0 ? -1 : n;
}

// The element's whole text, or nothing when it has none, it cannot be read or the application
// did not answer in time; `late` (may be null) is set in the last case.
std::optional<std::string> readText(AtspiText* t, bool* late = nullptr) {
  if (late) *late = false;
  const gint n = characterCount(t, late);
  if (n < 0) return std::nullopt;
  Err err2;
  gchar* s = atspi_text_get_text(t, 0, n, err2.out());
  if (err2 || !s) {
    if (late) *late = err2.noReply();
    g_free(s);
    return std::nullopt;
  }
  return take(s);
}

// Role names as the rest of the program knows them.
std::string axRole(AtspiRole role, bool multiLine) {
  switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
      return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXTextField";
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL:
      return "AXTextArea";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "AXWebArea";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "AXRadioButton";
    case ATSPI_ROLE_LINK:
      return "AXLink";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return "AXStaticText";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    default:
      break;
  }
  // Others keep the bus's name in the same form: "tree table" becomes "AXTreeTable".
  std::string name = take(atspi_role_get_name(role));
  if (name.empty()) return "";
  std::string out = "AX";
  bool upper = true;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

bool isTextFieldRole(std::string_view role) {
  return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox" ||
         role == "AXSearchField";
}

// The accessibility bus's address, looked up the way libatspi does: the environment, the X
// root window, then the session bus.
std::optional<std::string> busAddress(X11Desktop* x) {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  if (x && std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    if (std::optional<std::string> a = x->RootText("AT_SPI_BUS"); a && !a->empty()) return a;
  }
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!session) {
    dbus_error_free(&err);
    return std::nullopt;
  }
  dbus_connection_set_exit_on_disconnect(session, FALSE);
  std::optional<std::string> out;
  DBusMessage* call =
      dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  // The bus may be started on demand by this very call, which takes a moment.
  DBusMessage* reply =
      call ? dbus_connection_send_with_reply_and_block(session, call, 2000, &err) : nullptr;
  const char* address = nullptr;
  if (reply && dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) &&
      address && *address) {
    out = address;
  }
  if (reply) dbus_message_unref(reply);
  if (call) dbus_message_unref(call);
  dbus_error_free(&err);
  dbus_connection_close(session);
  dbus_connection_unref(session);
  return out;
}

bool busAnswers(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  bool ok = c && dbus_bus_register(c, &err);
  dbus_error_free(&err);
  if (c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
  return ok;
}

// One field's text requests over the bus, for `InsertText`.
class AtspiField final : public EditableText {
 public:
  AtspiField(AtspiAccessible* a, AtspiText* t, AtspiEditableText* editable)
      : a_(a), t_(t), editable_(editable) {}

  TextRead Read() override {
    TextRead out;
    out.Text = readText(t_, &out.Late);
    return out;
  }

  std::optional<TextRange> Selection(bool* late) override {
    if (late) *late = false;
    Err selErr;
    gint selections = atspi_text_get_n_selections(t_, selErr.out());
    if (selErr || selections <= 0) {
      if (late) *late = selErr.noReply();
      return std::nullopt;
    }
    Err rangeErr;
    AtspiRange* range = atspi_text_get_selection(t_, 0, rangeErr.out());
    std::optional<TextRange> out;
    if (range && !rangeErr && range->end_offset > range->start_offset) {
      out = TextRange{range->start_offset, range->end_offset};
    }
    if (late) *late = rangeErr.noReply();
    g_free(range);
    return out;
  }

  int Caret(bool* late) override {
    const Steady::time_point asked = Steady::now();
    Err err;
    const gint position = atspi_text_get_caret_offset(t_, err.out());
    if (late) *late = err ? err.noReply() : position < 0 && unanswered(asked);
    return err || position < 0 ? -1 : position;
  }

  int Length() override { return characterCount(t_, nullptr); }

  WriteAnswer Insert(int offset, const std::string& text) override {
    // The length argument is counted in bytes by the GTK bridges and in UTF-16 units by Qt's,
    // which cuts or pads the text to it. The two agree on a text of ASCII characters, for which
    // the toolkit (a property of the application's root element, two more requests) is not
    // asked.
    const size_t units = UTF16Length(text);
    gint length = static_cast<gint>(text.size());
    if (units != text.size() && CountsUTF16()) length = static_cast<gint>(units);
    Err insertErr;
    bool inserted =
        atspi_editable_text_insert_text(editable_, offset, text.c_str(), length, insertErr.out());
    if (insertErr.noReply()) return WriteAnswer::Unanswered;
    return inserted && !insertErr ? WriteAnswer::Done : WriteAnswer::Refused;
  }

  bool Delete(TextRange range) override {
    Err err;
    bool deleted = atspi_editable_text_delete_text(editable_, range.Start, range.End, err.out());
    return deleted && !err;
  }

  // Qt's bridge counts in UTF-16 units, the GTK bridges in characters (bytes for a write's
  // length). The toolkit is a property of the application's root element: two requests, asked
  // once for the field, and again later when they got no answer.
  bool CountsUTF16() override {
    if (!utf16_) {
      Err appErr, kitErr;
      Obj root(atspi_accessible_get_application(a_, appErr.out()));
      if (!root || appErr) return false;
      std::string toolkit =
          LowerASCII(take(atspi_accessible_get_toolkit_name(root.get(), kitErr.out())));
      if (kitErr || toolkit.empty()) return false;
      utf16_ = toolkit == "qt";
    }
    return *utf16_;
  }

 private:
  AtspiAccessible* a_;
  AtspiText* t_;
  AtspiEditableText* editable_;
  std::optional<bool> utf16_;  // the field's units, once its toolkit answered
};

}  // namespace

struct Accessibility::Impl {
  GMainContext* context = nullptr;
  std::map<Element, AtspiAccessible*> elements;  // each holds one reference
  Element next = 1;
  // Set during a search when a request failed (no reply in time, mostly) or time ran out.
  bool troubled = false;

  // Whether a request failed, noted for the search.
  bool failed(const Err& err) {
    if (err) troubled = true;
    return static_cast<bool>(err);
  }

  // The element's number of children, or -1 (noted) when the request failed: the library may
  // answer -1 without an error when the reply did not come in time.
  gint childCount(AtspiAccessible* a) {
    Err err;
    gint n = atspi_accessible_get_child_count(a, err.out());
    if (failed(err) || n < 0) {
      troubled = true;
      return -1;
    }
    return n;
  }

  // The element's states, for the search. The library answers a request that failed with an
  // empty set, which no element that is shown has (it is at least enabled), so an empty one
  // counts as no answer.
  Ref<AtspiStateSet> states(AtspiAccessible* a) {
    Ref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    if (!set || atspi_state_set_is_empty(set.get())) troubled = true;
    return set;
  }

  // Runs what the library left for its main context (queued signals), so it never piles up.
  void pump() {
    if (context) {
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
  }

  AtspiAccessible* find(Element e) {
    auto it = elements.find(e);
    return it == elements.end() ? nullptr : it->second;
  }

  Element keep(AtspiAccessible* a) {
    Element e = next++;
    elements[e] = a;
    return e;
  }

  bool alive() {
    Obj desktop(atspi_get_desktop(0));
    Err err;
    if (!desktop) return false;
    atspi_accessible_get_child_count(desktop.get(), err.out());
    return !err;
  }

  Obj activeWindow(AtspiAccessible* app, Steady::time_point deadline) {
    gint n = childCount(app);
    for (gint i = 0; i < std::min(n, childrenLimit); ++i) {
      if (Steady::now() >= deadline) {
        troubled = true;
        break;
      }
      Err childErr;
      Obj w(atspi_accessible_get_child_at_index(app, i, childErr.out()));
      if (!w || failed(childErr)) continue;
      Ref<AtspiStateSet> set = states(w.get());
      if (set && atspi_state_set_contains(set.get(), ATSPI_STATE_ACTIVE)) return w;
    }
    return nullptr;
  }

  Obj focusedIn(AtspiAccessible* window, Steady::time_point deadline) {
    // Applications that offer the collection interface search their own tree in one request.
    if (Ref<AtspiCollection> coll{atspi_accessible_get_collection_iface(window)}) {
      GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
      AtspiStateType focused = ATSPI_STATE_FOCUSED;
      g_array_append_val(states, focused);
      Ref<AtspiStateSet> set(atspi_state_set_new(states));
      g_array_free(states, TRUE);
      Ref<AtspiMatchRule> rule(atspi_match_rule_new(
          set.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
          ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
      Err err;
      GArray* found = atspi_collection_get_matches(
          coll.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, err.out());
      if (!failed(err) && found) {
        Obj first;
        for (guint i = 0; i < found->len; ++i) {
          AtspiAccessible* a = g_array_index(found, AtspiAccessible*, i);
          if (!first) {
            first.reset(a);
          } else if (a) {
            g_object_unref(a);
          }
        }
        g_array_free(found, TRUE);
        return first;
      }
      if (found) g_array_free(found, TRUE);
    }
    // Otherwise walk the shown part of the window's tree.
    std::vector<Obj> stack;
    stack.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(window)));
    int visited = 0;
    while (!stack.empty() && visited < searchNodes) {
      if (Steady::now() >= deadline) {
        troubled = true;
        break;
      }
      Obj node = std::move(stack.back());
      stack.pop_back();
      ++visited;
      Ref<AtspiStateSet> set = states(node.get());
      if (!set) continue;
      if (atspi_state_set_contains(set.get(), ATSPI_STATE_FOCUSED)) return node;
      if (node.get() != window && !atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING)) {
        continue;
      }
      // Containers of many items (tables, long lists) hold no text field of their own.
      if (atspi_state_set_contains(set.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
      gint n = childCount(node.get());
      for (gint i = std::min(n, childrenLimit) - 1; i >= 0; --i) {
        Err childErr;
        Obj child(atspi_accessible_get_child_at_index(node.get(), i, childErr.out()));
        if (child && !failed(childErr)) stack.push_back(std::move(child));
      }
    }
    return nullptr;
  }
};

Accessibility& Accessibility::Get() {
  static Accessibility* instance = new Accessibility();  // lives as long as the library
  return *instance;
}

bool Accessibility::Available(X11Desktop* x) {
  std::lock_guard<std::mutex> lock(mu_);
  if (impl_) {
    bool ok = impl_->alive();
    impl_->pump();
    return ok;
  }
  if (broken_) return false;
  const auto now = Steady::now();
  if (probed_ && now - probedAt_ < probePause) return false;
  probed_ = true;
  probedAt_ = now;
  std::optional<std::string> address = busAddress(x);
  if (!address || !busAnswers(*address)) return false;
  if (atspi_init() == 2) {
    broken_ = true;
    return false;
  }
  atspi_set_timeout(requestTimeoutMs, requestTimeoutMs);
  impl_ = new Impl();
  impl_->context = g_main_context_new();
  atspi_set_main_context(impl_->context);
  bool ok = impl_->alive();
  impl_->pump();
  return ok;
}

bool Accessibility::Reached() {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_ != nullptr;
}

Element Accessibility::Focused(const std::vector<int>& pids, int ownPid, int attempt, bool* slow) {
  std::lock_guard<std::mutex> lock(mu_);
  if (slow) *slow = false;
  if (!impl_) return noElement;
  // A later try waits longer for each answer: on a busy machine an application may need more
  // than the first limit to reply.
  const int scale = 1 << std::clamp(attempt, 0, 2);
  atspi_set_timeout(requestTimeoutMs * scale, requestTimeoutMs * scale);
  struct RestoreTimeout {
    ~RestoreTimeout() { atspi_set_timeout(requestTimeoutMs, requestTimeoutMs); }
  } restoreTimeout;
  impl_->troubled = false;
  const auto deadline = Steady::now() + searchLimit * scale;
  struct App {
    Obj obj;
    int pid;
  };
  std::vector<App> apps;
  {
    Obj desktop(atspi_get_desktop(0));
    gint n = desktop ? impl_->childCount(desktop.get()) : 0;
    for (gint i = 0; i < std::min(n, childrenLimit); ++i) {
      if (Steady::now() >= deadline) {
        impl_->troubled = true;
        break;
      }
      Err childErr;
      Obj app(atspi_accessible_get_child_at_index(desktop.get(), i, childErr.out()));
      if (!app || impl_->failed(childErr)) continue;
      Err pidErr;
      int pid = static_cast<int>(atspi_accessible_get_process_id(app.get(), pidErr.out()));
      if (impl_->failed(pidErr) || pid <= 0) continue;
      apps.push_back({std::move(app), pid});
    }
  }
  std::vector<AtspiAccessible*> order;
  if (pids.empty()) {
    for (const App& a : apps) {
      if (a.pid != ownPid) order.push_back(a.obj.get());
    }
  } else {
    for (int pid : pids) {
      for (const App& a : apps) {
        if (a.pid == pid && pid != ownPid) order.push_back(a.obj.get());
      }
    }
  }
  Element out = noElement;
  int asked = 0;
  bool anyActive = false;
  for (AtspiAccessible* app : order) {
    if (asked == searchApps) break;
    if (Steady::now() >= deadline) {
      impl_->troubled = true;
      break;
    }
    Obj window = impl_->activeWindow(app, deadline);
    // Without a window list (Wayland) every application is looked at within the time limit;
    // only those with an active window count toward the four asked.
    if (!window && pids.empty()) continue;
    ++asked;
    if (!window) continue;
    anyActive = true;
    if (Obj focused = impl_->focusedIn(window.get(), deadline)) {
      out = impl_->keep(focused.release());
      break;
    }
  }
  // No active window anywhere is taken as final only from the third try on: on a busy machine
  // an application reports its window active a moment after the focus came to it.
  if (slow) *slow = out == noElement && (impl_->troubled || (!anyActive && attempt < 2));
  impl_->pump();
  return out;
}

int Accessibility::PidOf(Element e) {
  std::lock_guard<std::mutex> lock(mu_);
  AtspiAccessible* a = impl_ ? impl_->find(e) : nullptr;
  if (!a) return 0;
  Err err;
  int pid = static_cast<int>(atspi_accessible_get_process_id(a, err.out()));
  impl_->pump();
  return err || pid < 0 ? 0 : pid;
}

std::string Accessibility::Role(Element e) {
  std::lock_guard<std::mutex> lock(mu_);
  AtspiAccessible* a = impl_ ? impl_->find(e) : nullptr;
  if (!a) return "";
  Err err;
  AtspiRole role = atspi_accessible_get_role(a, err.out());
  std::string out = err ? "" : axRole(role, hasState(a, ATSPI_STATE_MULTI_LINE));
  impl_->pump();
  return out;
}

int64_t Accessibility::FingerprintOf(Element e) {
  std::lock_guard<std::mutex> lock(mu_);
  AtspiAccessible* a = impl_ ? impl_->find(e) : nullptr;
  if (!a) return -1;
  Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
  bool late = false;
  std::optional<std::string> text = t ? readText(t.get(), &late) : std::nullopt;
  impl_->pump();
  if (!text) return late ? fingerprintNoAnswer : -1;
  return Fingerprint(*text);
}

std::optional<std::pair<int, int>> Accessibility::SelectionOf(Element e) {
  std::lock_guard<std::mutex> lock(mu_);
  AtspiAccessible* a = impl_ ? impl_->find(e) : nullptr;
  if (!a) return std::nullopt;
  Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
  std::optional<TextRange> range;
  if (t) range = AtspiField(a, t.get(), nullptr).Selection(nullptr);
  impl_->pump();
  if (!range) return std::nullopt;
  return std::pair{range->Start, range->End};
}

void Accessibility::Release(Element e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!impl_) return;
  auto it = impl_->elements.find(e);
  if (it == impl_->elements.end()) return;
  g_object_unref(it->second);
  impl_->elements.erase(it);
  impl_->pump();
}

InsertCode Accessibility::InsertInto(Element e, std::string_view text,
                                     std::optional<SelectionLeft>* left) {
  if (left) left->reset();
  std::lock_guard<std::mutex> lock(mu_);
  AtspiAccessible* a = impl_ ? impl_->find(e) : nullptr;
  if (!a) return InsertCode::NotInserted;
  struct Pump {
    Impl* impl;
    ~Pump() { impl->pump(); }
  } pump{impl_};

  Err roleErr;
  if (atspi_accessible_get_role(a, roleErr.out()) == ATSPI_ROLE_PASSWORD_TEXT && !roleErr) {
    return InsertCode::Secure;
  }
  if (!hasState(a, ATSPI_STATE_EDITABLE)) return InsertCode::NotInserted;
  Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
  Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
  if (!editable || !t) return InsertCode::NotInserted;
  // The bus carries only valid UTF-8 without NUL characters.
  if (!ValidUTF8(text) || text.find('\0') != std::string_view::npos || text.size() > INT_MAX / 4) {
    return InsertCode::Failed;
  }
  AtspiField field(a, t.get(), editable.get());
  return InsertText(field, std::string(text), left);
}

bool Accessibility::DeleteSelectionLeft(Element e, const SelectionLeft& s, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  AtspiAccessible* a = impl_ ? impl_->find(e) : nullptr;
  if (!a) return false;
  struct Pump {
    Impl* impl;
    ~Pump() { impl->pump(); }
  } pump{impl_};
  Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
  Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
  if (!editable || !t) return false;
  AtspiField field(a, t.get(), editable.get());
  return native::DeleteSelectionLeft(field, s, text);
}

Frame Accessibility::FrameOf(Element e) {
  std::lock_guard<std::mutex> lock(mu_);
  AtspiAccessible* a = impl_ ? impl_->find(e) : nullptr;
  if (!a) return {};
  Frame out;
  Err roleErr;
  AtspiRole role = atspi_accessible_get_role(a, roleErr.out());
  if (!roleErr && isTextFieldRole(axRole(role, hasState(a, ATSPI_STATE_MULTI_LINE)))) {
    if (Ref<AtspiComponent> c{atspi_accessible_get_component_iface(a)}) {
      Err err;
      AtspiRect* r = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, err.out());
      if (r && !err && r->width > 0 && r->height > 0) {
        out = {static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
               static_cast<double>(r->height), true};
      }
      g_free(r);
    }
  }
  impl_->pump();
  return out;
}

}  // namespace qv::dictation::native
