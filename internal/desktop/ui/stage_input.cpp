// Input against the frame on screen: hit testing, presses and clicks, hover, scrolling, the
// keyboard focus and text editing.

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

namespace {

// Only these three kinds take typed text, caret moves and clipboard keys. Key and TextInput route
// input to editKey and insertText only when the focused node passes this test.
bool editable(NodeKind k) {
  return k == NodeKind::TextField || k == NodeKind::TextArea || k == NodeKind::Combo;
}

// Popovers and modals are reached through Frame::overlays. Tree walks such as hit and focusNext
// skip them as ordinary children so that they are not visited twice or out of stacking order.
bool isLayer(NodeKind k) { return k == NodeKind::Popover || k == NodeKind::Modal; }

}  // namespace

// A node can take a press or the focus if it is a built-in control, or if any element gave it a
// click handler, a click menu, a pointer or key handler, or made it focusable.
bool Stage::interactive(int i) const {
  const Node& n = cur_->nodes[static_cast<size_t>(i)];
  switch (n.kind) {
    case NodeKind::Button:
    case NodeKind::Switch:
    case NodeKind::Segment:
    case NodeKind::Select:
    case NodeKind::Combo:
    case NodeKind::TextField:
    case NodeKind::TextArea:
    case NodeKind::PopupItem:
      return true;
    default:
      return n.onClick != nullptr || n.clickMenu != nullptr || n.onPointer != nullptr ||
             n.focusable || n.onKey != nullptr;
  }
}

// Walks from the node up through every parent to the root. A disabled flag on any ancestor
// disables the whole subtree, so a disabled container turns off every control inside it.
bool Stage::enabled(int i) const {
  for (int k = i; k >= 0; k = cur_->nodes[static_cast<size_t>(k)].parent) {
    if (cur_->nodes[static_cast<size_t>(k)].disabled) return false;
  }
  return true;
}

// Returns the deepest node under p, or -1. When path is given, it is filled from that node up to
// the root, deepest first.
int Stage::hit(PointF p, std::vector<int>* path) const {
  const Frame& f = *cur_;
  auto descend = [&](auto&& self, int i) -> int {
    const Node& n = f.nodes[static_cast<size_t>(i)];
    // A clipping node hides its children outside its clip, so they are tested only when the point
    // is inside. A node without clip always lets its children be tested, because they may overflow
    // it.
    if (!n.clip || n.clipRect.Contains(p)) {
      // Children are tried last to first, because later children are painted over earlier ones.
      for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) {
        if (isLayer(f.nodes[static_cast<size_t>(*it)].kind)) continue;
        int r = self(self, *it);
        if (r >= 0) return r;
      }
    }
    // The node itself counts only where it is visible. With no visible child under the point, it
    // answers for itself.
    return n.clipRect.Contains(p) ? i : -1;
  };
  int found = -1;
  // Overlays are tried topmost first, and the first hit wins. The main tree is searched only when
  // no overlay claimed the point.
  for (auto it = f.overlays.rbegin(); it != f.overlays.rend() && found < 0; ++it) {
    const Node& o = f.nodes[static_cast<size_t>(*it)];
    if (o.rect.Contains(p)) {
      found = descend(descend, *it);
    } else if (o.kind == NodeKind::Modal) {
      found = *it;  // the backdrop of a modal takes every press outside its card
    }
  }
  // Index 0 is the root of the main tree.
  if (found < 0) found = descend(descend, 0);
  if (path != nullptr) {
    path->clear();
    for (int k = found; k >= 0; k = f.nodes[static_cast<size_t>(k)].parent) path->push_back(k);
  }
  return found;
}

// Hover is recomputed from scratch on each call. After the pointer has left the window, the path
// stays empty, so IsHovered answers false for every id.
void Stage::updateHover(PointF p) {
  std::vector<int> path;
  hoverPath_.clear();
  if (!pointerInside_) return;
  hit(p, &path);
  for (int k : path) hoverPath_.push_back(cur_->nodes[static_cast<size_t>(k)].id);
}

void Stage::setFocus(uint64_t id) {
  // Setting the focus that is already held keeps any open combo list as it is.
  if (focus_ == id) return;
  if (focus_ != 0) {
    // Leaving a combo box closes its list.
    if (const Node* old = cur_->Find(focus_); old != nullptr && old->kind == NodeKind::Combo) {
      PopupState* ps = Popup(focus_);
      ps->open = false;
      ps->filtering = false;
    }
  }
  focus_ = id;
}

// Closes open popovers and pop-up lists from the top of the stack down. It stops at the first
// modal, so layers below a modal survive, and it stops at the overlay that contains the point, so
// that overlay and those beneath it stay open. It answers whether anything closed.
bool Stage::closeOverlays(PointF at) {
  bool closed = false;
  for (auto it = cur_->overlays.rbegin(); it != cur_->overlays.rend(); ++it) {
    Node& o = cur_->nodes[static_cast<size_t>(*it)];
    if (o.kind == NodeKind::Modal) break;
    if (o.rect.Contains(at)) break;
    if (o.open != nullptr && *o.open) {
      *o.open = false;
      // A pop-up list closed this way also leaves filter mode, so its owner shows every entry when
      // it opens again.
      if (o.owner >= 0) Popup(cur_->nodes[static_cast<size_t>(o.owner)].id)->filtering = false;
      closed = true;
    }
  }
  return closed;
}

bool Stage::Pointer(const PointerEvent& ev) {
  switch (ev.Kind) {
    case PointerKind::Press:
      return dispatchPress(ev);
    case PointerKind::Release:
      return dispatchRelease(ev);
    case PointerKind::Move:
      return dispatchMove(ev);
    case PointerKind::Scroll:
      return dispatchScroll(ev);
  }
  return false;
}

// Presses go through these steps in order: close foreign overlays, hit test, modal backdrop,
// context menu, then the nearest interactive ancestor.
bool Stage::dispatchPress(const PointerEvent& ev) {
  pointer_ = ev.Pos;
  pointerInside_ = true;
  // A left press that closed a layer is consumed by that, so the same press does not also click
  // what lies under the closed layer.
  if (ev.Button == 1 && closeOverlays(ev.Pos)) return true;
  std::vector<int> path;
  int h = hit(ev.Pos, &path);
  if (h < 0) {
    setFocus(0);
    return true;
  }
  Node& hn = cur_->nodes[static_cast<size_t>(h)];
  // hit returns the modal itself for presses on its backdrop. A left press there closes the modal,
  // and any other button is simply swallowed.
  if (hn.kind == NodeKind::Modal && !hn.rect.Contains(ev.Pos)) {
    if (ev.Button == 1 && hn.open != nullptr) *hn.open = false;
    return true;
  }
  // Button 2 opens the context menu of the deepest enabled element on the path that has one, so an
  // inner element's menu wins over its container's.
  if (ev.Button == 2) {
    for (int k : path) {
      const Node& n = cur_->nodes[static_cast<size_t>(k)];
      if (n.contextMenu != nullptr && enabled(k)) {
        host_->ShowMenu(n.contextMenu, ev.Screen);
        return true;
      }
    }
    return false;
  }
  if (ev.Button != 1) return false;
  int target = -1;
  // The path runs deepest first, so the innermost interactive node becomes the target, for example
  // a button inside a clickable list row.
  for (int k : path) {
    if (interactive(k)) {
      target = k;
      break;
    }
  }
  if (target < 0) {
    setFocus(0);
    return true;
  }
  // A press on a disabled control is consumed without effect, so it cannot reach an enabled
  // ancestor either.
  if (!enabled(target)) return true;
  Node& t = cur_->nodes[static_cast<size_t>(target)];
  if (t.onPointer) {
    auto fn = t.onPointer;
    // A pointer handler that accepts the press captures the pointer: moves and the release go to
    // it alone, and no focus, pressed state or click follows.
    if (fn(ev)) {
      capture_ = t.id;
      return true;
    }
  }
  // Pointer focus draws no focus ring.
  keyboardFocus_ = false;
  if (editable(t.kind) || t.focusable) {
    setFocus(t.id);
  } else {
    setFocus(0);
  }
  if (editable(t.kind) && t.boundText != nullptr) {
    EditState* e = Edit(t.id);
    e->caret = caretAt(target, ev.Pos);
    // Shift keeps the old anchor, so shift-click extends the selection from it to the new caret.
    if (!(ev.Mods & ModShift)) e->anchor = e->caret;
    capture_ = t.id;  // dragging selects
  }
  // Recorded so that the release can tell whether it ends on the same element, which is what makes
  // a click.
  pressed_ = t.id;
  return true;
}

// Releases end any capture first. A release anywhere clears the pressed element, and it activates
// that element only if it is still on the path under the pointer.
bool Stage::dispatchRelease(const PointerEvent& ev) {
  pointer_ = ev.Pos;
  bool handled = false;
  uint64_t pressed = pressed_;
  pressed_ = 0;
  if (capture_ != 0) {
    uint64_t cap = capture_;
    capture_ = 0;
    auto it = cur_->byID.find(cap);
    if (it != cur_->byID.end()) {
      Node& n = cur_->nodes[static_cast<size_t>(it->second)];
      // A captured pointer handler receives the release and ends the gesture there, so no click
      // follows. A text-field capture, which is a drag selection, falls through to the ordinary
      // click check.
      if (n.onPointer && !editable(n.kind)) {
        auto fn = n.onPointer;
        fn(ev);
        return true;
      }
    }
    handled = true;
  }
  if (ev.Button != 1 || pressed == 0) return handled;
  std::vector<int> path;
  hit(ev.Pos, &path);
  for (int k : path) {
    // The release repaints whether or not activation did anything, because the pressed look must
    // go away.
    if (cur_->nodes[static_cast<size_t>(k)].id == pressed) return activate(k) || true;
  }
  return true;
}

bool Stage::dispatchMove(const PointerEvent& ev) {
  pointer_ = ev.Pos;
  pointerInside_ = true;
  // While captured, moves go only to the capturing node and hover is frozen. A drag in a text
  // field moves the caret while the anchor stays put, which selects the text between them.
  if (capture_ != 0) {
    auto it = cur_->byID.find(capture_);
    if (it != cur_->byID.end()) {
      Node& n = cur_->nodes[static_cast<size_t>(it->second)];
      if (editable(n.kind) && n.boundText != nullptr) {
        Edit(n.id)->caret = caretAt(it->second, ev.Pos);
        return true;
      }
      if (n.onPointer) {
        auto fn = n.onPointer;
        return fn(ev);
      }
    }
    return false;
  }
  std::vector<uint64_t> before = hoverPath_;
  updateHover(ev.Pos);
  // Cursor and tooltip of the element under the pointer.
  CursorShape shape = CursorShape::Default;
  std::string tip;
  uint64_t tipFor = 0;
  // hoverPath_ runs deepest first, so the innermost element that sets a cursor or a tooltip wins
  // over its ancestors.
  for (uint64_t id : hoverPath_) {
    const Node* n = cur_->Find(id);
    if (n == nullptr) continue;
    if (n->hasCursor && shape == CursorShape::Default) shape = n->cursor;
    if (tipFor == 0 && !n->tooltip.empty()) {
      tip = n->tooltip;
      tipFor = id;
    }
  }
  host_->SetCursor(shape);
  // The host is told about tooltips only when the element owning the tooltip changes. A move
  // inside the same element neither moves nor re-shows the tip.
  if (tipFor != tooltipFor_) {
    tooltipFor_ = tipFor;
    host_->ShowTooltip(tip, ev.Screen);
  }
  // Repaint only if the hover path changed, because hover looks are drawn from it.
  return before != hoverPath_;
}

// The wheel goes to the innermost scroll area or list under the pointer that can still move. One
// already at its limit passes the wheel to the next one outward, and the event is unhandled if
// none moves.
bool Stage::dispatchScroll(const PointerEvent& ev) {
  std::vector<int> path;
  hit(ev.Pos, &path);
  for (int k : path) {
    Node& n = cur_->nodes[static_cast<size_t>(k)];
    if (n.kind == NodeKind::Scroll && n.scroll != nullptr) {
      ScrollState* st = n.scroll;
      float oldX = st->X, oldY = st->Y;
      if (n.horizontal) {
        // A horizontal area also takes vertical wheel steps when the event has no horizontal part.
        // For example, X 90, MaxX 100 and ScrollY 30 clamp to X 100.
        st->X = std::clamp(st->X + (ev.ScrollX != 0 ? ev.ScrollX : ev.ScrollY), 0.0f, st->MaxX);
      } else {
        st->Y = std::clamp(st->Y + ev.ScrollY, 0.0f, st->MaxY);
      }
      if (st->X != oldX || st->Y != oldY) return true;
    } else if (n.kind == NodeKind::List && n.list != nullptr) {
      ListState* st = n.list;
      // The furthest offset is the content height minus the visible height, and never below 0 for
      // short content.
      float maxOff = std::max(0.0f, st->contentHeight - st->viewport);
      float old = st->Offset;
      st->Offset = std::clamp(st->Offset + ev.ScrollY, 0.0f, maxOff);
      // The half-point slack counts an offset that float arithmetic left just short of the end as
      // being at the end.
      st->atEnd = st->Offset >= maxOff - 0.5f;
      if (st->Offset != old) return true;
    }
  }
  return false;
}

bool Stage::PointerLeft() {
  pointerInside_ = false;
  bool had = !hoverPath_.empty();
  hoverPath_.clear();
  if (tooltipFor_ != 0) {
    tooltipFor_ = 0;
    // Empty text hides the tooltip, following the host's contract.
    host_->ShowTooltip("", {});
  }
  return had;
}

bool Stage::FocusLost() {
  bool had = focus_ != 0;
  setFocus(0);
  return had;
}

// Performs a click on node i: it reports clicked for the node, applies the kind's own effect,
// opens the click menu, and then calls onClick last, so that the handler sees the updated
// bindings.
bool Stage::activate(int i) {
  if (!enabled(i)) return false;
  Node& n = cur_->nodes[static_cast<size_t>(i)];
  eventsFor(n.id).clicked = true;
  switch (n.kind) {
    case NodeKind::Switch:
      if (n.boundBool != nullptr) {
        *n.boundBool = !*n.boundBool;
        eventsFor(n.id).changed = true;
      }
      break;
    case NodeKind::Segment: {
      // A segment's choice belongs to its parent, the segmented control. chosen is reported even
      // when the same segment is picked again, but changed only when the value moves.
      Node& p = cur_->nodes[static_cast<size_t>(n.parent)];
      if (p.boundInt != nullptr && *p.boundInt != n.index) {
        *p.boundInt = n.index;
        eventsFor(p.id).changed = true;
      }
      eventsFor(p.id).chosen = n.index;
      break;
    }
    case NodeKind::Select: {
      PopupState* ps = Popup(n.id);
      ps->open = !ps->open;
      // The list opens with the current value highlighted. A text binding overrides an int binding
      // by looking up the matching entry, and -1 means that nothing matches.
      ps->highlighted = n.boundInt != nullptr ? *n.boundInt : -1;
      if (n.boundText != nullptr) {
        auto it = std::find(n.items.begin(), n.items.end(), *n.boundText);
        ps->highlighted = it == n.items.end() ? -1 : static_cast<int>(it - n.items.begin());
      }
      break;
    }
    case NodeKind::Combo: {
      focusField(n);
      PopupState* ps = Popup(n.id);
      ps->open = true;
      ps->filtering = false;
      break;
    }
    case NodeKind::TextField:
    case NodeKind::TextArea:
      focusField(n);
      break;
    case NodeKind::PopupItem:
      choose(n.owner, n.index);
      break;
    default:
      break;
  }
  if (n.clickMenu != nullptr) {
    Point o = host_->ScreenOrigin();
    host_->ShowMenu(n.clickMenu,
                    {o.X + static_cast<int>(n.rect.X), o.Y + static_cast<int>(n.rect.Bottom())});
  }
  if (n.onClick) {
    auto fn = n.onClick;  // the frame may not outlive the call's effects
    fn();
  }
  return true;
}

void Stage::focusField(const Node& n) {
  // Focus given without a press position (keyboard, assistive technology) puts the caret at
  // the end; a press has placed it already.
  if (focus_ != n.id && n.boundText != nullptr && pressed_ != n.id) {
    EditState* e = Edit(n.id);
    // RuneOffsets holds one entry per code point plus the end, so size minus 1 is the code-point
    // count, which puts the caret after the last character.
    e->caret = e->anchor = static_cast<int>(RuneOffsets(*n.boundText).size()) - 1;
  }
  setFocus(n.id);
}

// Applies entry item of the select or combo at index owner. It writes whichever bindings exist,
// reports the change and closes the list. Out-of-range items and a missing owner are ignored.
void Stage::choose(int owner, int item) {
  if (owner < 0) return;
  Node& o = cur_->nodes[static_cast<size_t>(owner)];
  if (item < 0 || item >= static_cast<int>(o.items.size())) return;
  if (o.boundInt != nullptr) *o.boundInt = item;
  if (o.boundText != nullptr) *o.boundText = o.items[static_cast<size_t>(item)];
  Events& e = eventsFor(o.id);
  e.chosen = item;
  e.changed = true;
  PopupState* ps = Popup(o.id);
  ps->open = false;
  ps->filtering = false;
  ps->highlighted = item;
  if (o.boundText != nullptr && o.kind == NodeKind::Combo) {
    EditState* ed = Edit(o.id);
    // The combo's text now holds the chosen entry, so the caret goes to its end.
    ed->caret = ed->anchor = static_cast<int>(RuneOffsets(*o.boundText).size()) - 1;
  }
}

bool Stage::Activate(uint64_t id) {
  auto it = cur_->byID.find(id);
  return it != cur_->byID.end() && activate(it->second);
}

bool Stage::OpenContextMenu(uint64_t id) {
  auto it = cur_->byID.find(id);
  if (it == cur_->byID.end()) return false;
  const Node& n = cur_->nodes[static_cast<size_t>(it->second)];
  if (n.contextMenu == nullptr || !enabled(it->second)) return false;
  Point o = host_->ScreenOrigin();
  host_->ShowMenu(n.contextMenu,
                  {o.X + static_cast<int>(n.rect.X), o.Y + static_cast<int>(n.rect.Y)});
  return true;
}

bool Stage::Focus(uint64_t id) {
  if (cur_->byID.count(id) == 0) return false;
  setFocus(id);
  return true;
}

// Replaces the whole text as if it were selected and typed over: the selection is set from 0 to
// the end, and insertText swaps it for the new text. The text is cleaned and the change is
// reported like typing.
bool Stage::SetText(uint64_t id, std::string_view text) {
  auto it = cur_->byID.find(id);
  if (it == cur_->byID.end()) return false;
  Node& n = cur_->nodes[static_cast<size_t>(it->second)];
  if (n.boundText == nullptr || !enabled(it->second)) return false;
  setFocus(n.id);
  EditState* e = Edit(n.id);
  e->anchor = 0;
  e->caret = static_cast<int>(RuneOffsets(*n.boundText).size()) - 1;
  insertText(it->second, text);
  return true;
}

// Moves the keyboard focus through every enabled interactive node in tree order, leaving out the
// root and pop-up entries, and wraps around at both ends.
void Stage::focusNext(bool backwards) {
  std::vector<int> order;
  auto collect = [&](auto&& self, int i) -> void {
    const Node& n = cur_->nodes[static_cast<size_t>(i)];
    if (i != 0 && interactive(i) && enabled(i) && n.kind != NodeKind::PopupItem) order.push_back(i);
    for (int k : n.kids) {
      if (!isLayer(cur_->nodes[static_cast<size_t>(k)].kind)) self(self, k);
    }
  };
  // Inside an open modal only its own controls take the focus.
  int scope = 0;
  for (int o : cur_->overlays) {
    // The last modal in the list is the topmost one, so focus stays inside it.
    if (cur_->nodes[static_cast<size_t>(o)].kind == NodeKind::Modal) scope = o;
  }
  collect(collect, scope);
  if (order.empty()) return;
  int at = -1;
  for (size_t k = 0; k < order.size(); ++k) {
    if (cur_->nodes[static_cast<size_t>(order[k])].id == focus_) at = static_cast<int>(k);
  }
  int n = static_cast<int>(order.size());
  // With no current focus, Tab starts at the first node and Shift+Tab at the last. Otherwise the
  // index moves cyclically: with 4 nodes, backwards from 0 gives (0 + 3) % 4 = 3, and forwards
  // from 3 gives 0.
  int next = at < 0 ? (backwards ? n - 1 : 0) : (at + (backwards ? n - 1 : 1)) % n;
  setFocus(cur_->nodes[static_cast<size_t>(order[static_cast<size_t>(next)])].id);
  keyboardFocus_ = true;
}

// A key goes to the first layer that claims it: the focused node's own key handler, which receives
// key-up events too, then text editing, then select-list navigation, and last the window keys
// Escape, Tab and activation.
bool Stage::Key(const KeyEvent& ev) {
  int f = -1;
  if (focus_ != 0) {
    auto it = cur_->byID.find(focus_);
    if (it != cur_->byID.end()) f = it->second;
  }
  if (f >= 0 && cur_->nodes[static_cast<size_t>(f)].onKey && enabled(f)) {
    auto fn = cur_->nodes[static_cast<size_t>(f)].onKey;
    if (fn(ev)) return true;
  }
  // Only key-down events go past the element's own handler.
  if (ev.Kind != KeyKind::Down) return false;
  if (f >= 0 && editable(cur_->nodes[static_cast<size_t>(f)].kind) && enabled(f) &&
      editKey(f, ev)) {
    return true;
  }
  if (f >= 0 && cur_->nodes[static_cast<size_t>(f)].kind == NodeKind::Select) {
    Node& n = cur_->nodes[static_cast<size_t>(f)];
    PopupState* ps = Popup(n.id);
    if (ps->open && (ev.Code == ui::Key::Up || ev.Code == ui::Key::Down)) {
      int count = static_cast<int>(n.items.size());
      // The highlight is clamped, so it stops at the first and last entry without wrapping.
      ps->highlighted =
          std::clamp(ps->highlighted + (ev.Code == ui::Key::Up ? -1 : 1), 0, count - 1);
      return true;
    }
    if (ps->open && (ev.Code == ui::Key::Return || ev.Code == ui::Key::KeypadEnter)) {
      choose(f, ps->highlighted);
      return true;
    }
  }
  switch (ev.Code) {
    case ui::Key::Escape:
      // Escape closes only the topmost open layer, modals included. With nothing open, it drops
      // the focus instead.
      for (auto it = cur_->overlays.rbegin(); it != cur_->overlays.rend(); ++it) {
        Node& o = cur_->nodes[static_cast<size_t>(*it)];
        if (o.open != nullptr && *o.open) {
          *o.open = false;
          return true;
        }
      }
      if (focus_ != 0) {
        setFocus(0);
        return true;
      }
      return false;
    case ui::Key::Tab:
      focusNext((ev.Mods & ModShift) != 0);
      return true;
    case ui::Key::Return:
    case ui::Key::KeypadEnter:
    case ui::Key::Space:
      // Return, Enter and Space click the focused control as a press would, including selects,
      // switches and custom focusable elements.
      if (f >= 0 && interactive(f)) return activate(f);
      return false;
    default:
      return false;
  }
}

// Committed text from the platform's input methods goes to the focused editable node only.
// Elsewhere it is unhandled.
bool Stage::TextInput(std::string_view text) {
  if (focus_ == 0) return false;
  auto it = cur_->byID.find(focus_);
  if (it == cur_->byID.end()) return false;
  if (!editable(cur_->nodes[static_cast<size_t>(it->second)].kind) || !enabled(it->second))
    return false;
  insertText(it->second, text);
  return true;
}

namespace {

// The text with control characters removed (and line breaks, for one-line fields).
std::string cleanInput(std::string_view in, bool multiline) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    DecodedRune d = DecodeRune(in.substr(i));
    // Taking at least one byte always moves the loop forward, even if a rune decodes to size 0.
    size_t len = std::max<size_t>(d.size, 1);
    if (d.rune == '\n' || d.rune == '\r') {
      if (multiline && d.rune == '\n') out.push_back('\n');
      // In one-line fields a line break becomes one space, and none is added at the start or after
      // an existing space, so pasted lines join as words.
      if (!multiline && !out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (d.rune == '\t') {
      out.push_back(' ');
    } else if (d.rune >= 0x20 && d.rune != 0x7F && !(d.rune >= 0x80 && d.rune < 0xA0)) {
      out.append(in.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

// Replaces the selection [min, max) of caret and anchor with the cleaned text and puts the caret
// after it. For example, "abc" with caret 1 and anchor 3 plus "X" gives "aX" with the caret at 2.
void Stage::insertText(int i, std::string_view text) {
  Node& n = cur_->nodes[static_cast<size_t>(i)];
  if (n.boundText == nullptr) return;
  std::string& s = *n.boundText;
  std::vector<size_t> offs = RuneOffsets(s);
  int count = static_cast<int>(offs.size()) - 1;
  EditState* e = Edit(n.id);
  // The clamps keep a caret left over from a longer text within range after the page changed the
  // bound string.
  int a = std::clamp(std::min(e->caret, e->anchor), 0, count);
  int b = std::clamp(std::max(e->caret, e->anchor), 0, count);
  std::string add = cleanInput(text, n.kind == NodeKind::TextArea);
  s.replace(offs[static_cast<size_t>(a)],
            offs[static_cast<size_t>(b)] - offs[static_cast<size_t>(a)], add);
  e->caret = e->anchor = a + static_cast<int>(RuneOffsets(add).size()) - 1;
  eventsFor(n.id).changed = true;
  // Typing in a combo box opens its list filtered by the text and clears the highlight, so Return
  // submits the typed text until an entry is highlighted.
  if (n.kind == NodeKind::Combo) {
    PopupState* ps = Popup(n.id);
    ps->open = true;
    ps->filtering = true;
    ps->highlighted = -1;
  }
  keepCaretVisible(i);
}

// Handles editing keys on node i and answers whether the key was used. Keys that return false,
// such as Tab and unused Ctrl combinations, go on to the window keys in Key.
bool Stage::editKey(int i, const KeyEvent& ev) {
  Node& n = cur_->nodes[static_cast<size_t>(i)];
  if (n.boundText == nullptr) return false;
  std::string& s = *n.boundText;
  std::vector<size_t> offs = RuneOffsets(s);
  int count = static_cast<int>(offs.size()) - 1;
  EditState* e = Edit(n.id);
  e->caret = std::clamp(e->caret, 0, count);
  e->anchor = std::clamp(e->anchor, 0, count);
  bool shift = (ev.Mods & ModShift) != 0, ctrl = (ev.Mods & ModCtrl) != 0;
  int lo = std::min(e->caret, e->anchor), hi = std::max(e->caret, e->anchor);
  // Removes the code points [a, b), collapses the selection to a and reports the change. An empty
  // range, such as Backspace at 0, does nothing.
  auto removeRange = [&](int a, int b) {
    if (a >= b) return;
    s.erase(offs[static_cast<size_t>(a)],
            offs[static_cast<size_t>(b)] - offs[static_cast<size_t>(a)]);
    e->caret = e->anchor = a;
    eventsFor(n.id).changed = true;
    if (n.kind == NodeKind::Combo) {
      PopupState* ps = Popup(n.id);
      ps->open = true;
      ps->filtering = true;
    }
  };
  auto move = [&](int to) {
    e->caret = std::clamp(to, 0, count);
    // Without Shift the anchor follows the caret, which collapses the selection, while Shift
    // extends it.
    if (!shift) e->anchor = e->caret;
  };
  PopupState* ps = n.kind == NodeKind::Combo ? Popup(n.id) : nullptr;
  switch (ev.Code) {
    case ui::Key::Left:
      // Left or Right without Shift on a selection only collapses it to that edge, without moving
      // past it.
      if (!shift && lo != hi) {
        e->caret = e->anchor = lo;
      } else {
        move(e->caret - 1);
      }
      break;
    case ui::Key::Right:
      if (!shift && lo != hi) {
        e->caret = e->anchor = hi;
      } else {
        move(e->caret + 1);
      }
      break;
    case ui::Key::Home:
      move(0);
      break;
    case ui::Key::End:
      move(count);
      break;
    case ui::Key::Backspace:
      if (lo != hi) {
        removeRange(lo, hi);
      } else {
        removeRange(std::max(0, e->caret - 1), e->caret);
      }
      break;
    case ui::Key::Delete:
      if (lo != hi) {
        removeRange(lo, hi);
      } else {
        removeRange(e->caret, std::min(count, e->caret + 1));
      }
      break;
    case ui::Key::Return:
    case ui::Key::KeypadEnter:
      // Return first picks the highlighted combo entry. In a text area it inserts a line break
      // unless Ctrl is held. Otherwise it closes a combo list and submits.
      if (ps != nullptr && ps->open && ps->highlighted >= 0) {
        choose(i, ps->highlighted);
      } else if (n.kind == NodeKind::TextArea && !ctrl) {
        insertText(i, "\n");
      } else {
        if (ps != nullptr) ps->open = false;
        eventsFor(n.id).submitted = true;
        if (n.onSubmit) {
          auto fn = n.onSubmit;
          fn();
        }
      }
      return true;
    case ui::Key::Up:
    case ui::Key::Down:
      if (ps != nullptr) {
        int items = static_cast<int>(n.items.size());
        ps->open = true;
        if (items > 0) {
          // From no highlight (-1), Down reaches entry 0 and so does Up, because it is clamped up
          // to 0.
          ps->highlighted =
              std::clamp(ps->highlighted + (ev.Code == ui::Key::Up ? -1 : 1), 0, items - 1);
        }
        return true;
      }
      // Up and Down are swallowed in text areas but passed on from one-line fields.
      return n.kind == NodeKind::TextArea;
    case ui::Key::Escape:
      if (ps != nullptr && ps->open) {
        ps->open = false;
        ps->filtering = false;
        return true;
      }
      return false;
    case ui::Key::A:
      if (ctrl) {
        e->anchor = 0;
        e->caret = count;
        return true;
      }
      [[fallthrough]];
    default:
      if (ctrl && (ev.Code == ui::Key::C || ev.Code == ui::Key::X)) {
        // Masked text is never copied or cut, but the key is still consumed.
        if (lo != hi && !n.masked) {
          host_->SetClipboardText(
              s.substr(offs[static_cast<size_t>(lo)],
                       offs[static_cast<size_t>(hi)] - offs[static_cast<size_t>(lo)]));
          if (ev.Code == ui::Key::X) removeRange(lo, hi);
        }
        return true;
      }
      if (ctrl && ev.Code == ui::Key::V) {
        insertText(i, host_->ClipboardText());
        return true;
      }
      if (!ctrl && !ev.Text.empty()) {
        insertText(i, ev.Text);
        return true;
      }
      // Other plain keys without text are swallowed so that they do not trigger window actions.
      // Tab, unknown keys and Ctrl combinations pass on.
      return ev.Code != ui::Key::Tab && ev.Code != ui::Key::Unknown && !ctrl;
  }
  keepCaretVisible(i);
  return true;
}

// Maps a point to the nearest caret position, in code points, in the drawn text of node i. It
// picks the boundary whose advance is closest to the point's x, measured from the content edge
// plus the horizontal scroll.
int Stage::caretAt(int i, PointF p) {
  const Node& n = cur_->nodes[static_cast<size_t>(i)];
  if (n.boundText == nullptr) return 0;
  TextMetrics& m = host_->Metrics();
  Font fo{std::isnan(n.fontSize) ? cur_->theme.FontSize : n.fontSize, n.bold};
  const std::string& shown = n.shown;
  EditState* e = Edit(n.id);
  float x = p.X - (n.rect.X + n.pad.Left) + e->scrollX;
  size_t lineStart = 0, lineEnd = shown.size();
  int runeBase = 0;
  if (n.kind == NodeKind::TextArea && !n.lines.empty() && n.lineH > 0) {
    // In a text area, the row comes from the y position divided by the line height and is clamped
    // to the existing lines. runeBase counts the code points before that line, so the result is an
    // index into the whole text.
    int line = static_cast<int>((p.Y - (n.rect.Y + n.pad.Top) + e->scrollY) / n.lineH);
    line = std::clamp(line, 0, static_cast<int>(n.lines.size()) - 1);
    lineStart = n.lines[static_cast<size_t>(line)].start;
    lineEnd = n.lines[static_cast<size_t>(line)].end;
    runeBase =
        static_cast<int>(RuneOffsets(std::string_view(shown).substr(0, lineStart)).size()) - 1;
  }
  std::string_view line = std::string_view(shown).substr(lineStart, lineEnd - lineStart);
  std::vector<size_t> offs = RuneOffsets(line);
  int best = 0;
  float bestDist = kInf;
  for (size_t k = 0; k < offs.size(); ++k) {
    float cx = m.Advance(line.substr(0, offs[k]), fo);
    float d = std::abs(cx - x);
    if (d < bestDist) {
      bestDist = d;
      best = static_cast<int>(k);
    }
  }
  return runeBase + best;
}

// Adjusts the horizontal scroll of a one-line field so that the caret stays visible. For example,
// with a width of 100, the caret at x 130 and a scroll of 0, the scroll becomes 30.
void Stage::keepCaretVisible(int i) {
  const Node& n = cur_->nodes[static_cast<size_t>(i)];
  if (n.boundText == nullptr || n.kind == NodeKind::TextArea) return;
  TextMetrics& m = host_->Metrics();
  Font fo{std::isnan(n.fontSize) ? cur_->theme.FontSize : n.fontSize, n.bold};
  EditState* e = Edit(n.id);
  std::string shown = *n.boundText;
  // A masked field shows one three-byte mark per code point, so its caret positions are measured
  // on the marks and not on the real characters.
  if (n.masked) {
    size_t count = RuneOffsets(shown).size() - 1;
    shown.clear();
    for (size_t k = 0; k < count; ++k) shown += "\xE2\x80\xA2";
  }
  std::vector<size_t> offs = RuneOffsets(shown);
  int caret = std::clamp(e->caret, 0, static_cast<int>(offs.size()) - 1);
  float cx = m.Advance(std::string_view(shown).substr(0, offs[static_cast<size_t>(caret)]), fo);
  // The 2 points subtracted from the inner width leave room for the caret itself at the right
  // edge.
  float width = std::max(0.0f, n.rect.W - n.pad.Left - n.pad.Right - 2);
  if (cx - e->scrollX > width) e->scrollX = cx - width;
  if (cx < e->scrollX) e->scrollX = cx;
  float total = m.Advance(shown, fo);
  // The clamp keeps the text from scrolling past its end. A text narrower than the field stays at
  // a scroll of 0.
  e->scrollX = std::clamp(e->scrollX, 0.0f, std::max(0.0f, total - width));
}

}  // namespace qv::desktop::ui
