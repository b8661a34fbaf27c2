/*
 * Builds each frame by running the view into a fresh flat list of nodes, then adds field labels
 * and open pop-up lists, indexes the nodes by id, swaps the new frame in, lays it out and applies
 * requested selections. State that must outlive a frame, such as edit state, pop-up state and
 * animations, lives in locals_ under keys derived from element ids. An entry is dropped once its
 * owning element is absent from a built frame. Focus, pressed and hover are checked against each
 * new frame. Accessible() turns the current frame into the flat tree of entries that the Recorder
 * searches and dumps.
 */
#include "internal/desktop/ui/stage.h"

#include <algorithm>

namespace qv::desktop::ui {

namespace {

constexpr uint64_t rootID = 0x726f6f74;  // "root"
constexpr uint64_t editSalt = 0x65646974;
constexpr uint64_t popupSalt = 0x706f7075;

// Mixes a salt into an id so that the edit state and pop-up state of one element get different
// keys in locals_; the shifts and multiplies spread the input bits across the result.
uint64_t salted(uint64_t id, uint64_t salt) {
  uint64_t h = id ^ (salt * 0x9e3779b97f4a7c15ull);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// A running animation: its value moves linearly from from to to, starting at start.
struct Anim {
  float from = 0, to = 0;
  Time start;
};

}  // namespace

// A frame holding just the root exists before the first build, so queries made before it see an
// empty tree rather than no frame.
Stage::Stage(StageHost* host) : host_(host), cur_(std::make_unique<Frame>()) {
  cur_->nodes.emplace_back();
  cur_->nodes[0].kind = NodeKind::Root;
  cur_->nodes[0].id = rootID;
}

Stage::~Stage() = default;

void Stage::Build(const View& view, SizeF size) {
  next_ = std::make_unique<Frame>();
  // Room for the previous frame's count plus 16, and at least 64: after 100 nodes, 116 are
  // reserved.
  next_->nodes.reserve(std::max<size_t>(cur_->nodes.size() + 16, 64));
  next_->size = size;
  next_->theme = cur_->theme;
  // Events gathered since the last build are handed to this build through shown_, which EventsFor
  // reads. They are cleared when the build ends, so each set is seen by one build.
  shown_ = std::move(pending_);
  pending_.clear();
  // Cleared here, so only WantFrame calls made during this build decide whether another frame is
  // asked for.
  wantFrame_ = false;
  ++frameNo_;

  next_->nodes.emplace_back();
  Node& root = next_->nodes[0];
  root.kind = NodeKind::Root;
  root.id = rootID;
  root.fillW = root.fillH = true;
  {
    Ctx c(this, next_.get());
    if (view) view(c);
    finishBuild(c);
  }
  Frame& f = *next_;
  f.byID.reserve(f.nodes.size());
  // If two nodes share an id, the later one wins the index.
  for (size_t i = 0; i < f.nodes.size(); ++i) f.byID[f.nodes[i].id] = static_cast<int>(i);

  // The frame on screen is replaced only now: queries during the build answered from it.
  std::swap(cur_, next_);
  // Frees the old frame, so pointers or references into it are no longer valid.
  next_.reset();
  layout();

  // Selections the page asked for, once the texts are laid out.
  for (const Node& n : cur_->nodes) {
    if (n.selStart < 0 || n.boundText == nullptr) continue;
    // count is the number of offsets less one. A selection past it is clamped: 10 on a text with
    // count 5 becomes 5.
    int count = static_cast<int>(RuneOffsets(*n.boundText).size()) - 1;
    EditState* e = Edit(n.id);
    e->anchor = std::min(n.selStart, count);
    e->caret = std::min(n.selEnd, count);
  }
  // Kept values of elements this frame no longer has.
  for (auto it = locals_.begin(); it != locals_.end();) {
    // An entry stays only while the element that owns it is built; dropping it forgets its edit,
    // pop-up or animation state.
    if (cur_->byID.count(it->second.owner) == 0) {
      it = locals_.erase(it);
    } else {
      ++it;
    }
  }
  if (focus_ != 0 && cur_->byID.count(focus_) == 0) focus_ = 0;
  if (pressed_ != 0 && cur_->byID.count(pressed_) == 0) pressed_ = 0;
  // Hover is recomputed because the nodes under the pointer may have moved or gone.
  if (pointerInside_) updateHover(pointer_);
  shown_.clear();
  // Set only when the build asked for a frame; the host is then asked for one in 16 ms.
  animating_ = wantFrame_;
  if (wantFrame_) host_->RequestFrame(std::chrono::milliseconds(16));
}

// Runs after the view, on the frame still being built, and adds to it what the view did not add
// itself.
void Stage::finishBuild(Ctx& c) {
  Frame& f = *c.frame_;
  // A field's label names its first control that has no name of its own.
  for (size_t i = 0; i < f.nodes.size(); ++i) {
    if (f.nodes[i].kind != NodeKind::Field || f.nodes[i].text.empty()) continue;
    // Descendants are searched breadth-first from the field's second child on. The first control
    // met ends the search even if it already has a label: a field Email holding a row with a text
    // field names that text field Email.
    std::vector<int> todo(f.nodes[i].kids.begin() + 1, f.nodes[i].kids.end());
    for (size_t k = 0; k < todo.size(); ++k) {
      Node& d = f.nodes[todo[k]];
      bool control = d.kind == NodeKind::Switch || d.kind == NodeKind::Select ||
                     d.kind == NodeKind::Combo || d.kind == NodeKind::TextField ||
                     d.kind == NodeKind::TextArea || d.kind == NodeKind::Segmented ||
                     d.kind == NodeKind::Progress || d.kind == NodeKind::Button;
      if (control) {
        if (d.label.empty()) d.label = f.nodes[i].text;
        break;
      }
      todo.insert(todo.end(), d.kids.begin(), d.kids.end());
    }
  }
  // The pop-up lists of open selects and combo boxes, above everything else.
  size_t count = f.nodes.size();
  // count is taken before the loop, so the pop-up nodes added below are not scanned themselves.
  for (size_t i = 0; i < count; ++i) {
    NodeKind k = f.nodes[i].kind;
    if (k != NodeKind::Select && k != NodeKind::Combo) continue;
    PopupState* ps = Popup(f.nodes[i].id);
    // Closed or disabled selects get no pop-up; neither do selects with no items.
    if (!ps->open || f.nodes[i].disabled) continue;
    if (f.nodes[i].items.empty()) continue;
    const Theme& t = f.theme;
    // Spacing unit, 4 when the theme gives none; the list is capped at 60 units high, which is 240
    // points at 4.
    float u = t.Spacing > 0 ? t.Spacing : 4;
    // The select, then the popover, then the scroll area are pushed onto open_ in turn, and all
    // three are removed once the items are added.
    c.open_.push_back(static_cast<int>(i));
    int pop = c.add(static_cast<int>(NodeKind::Popover), "\x01popup");
    {
      // The reference is taken after add, since adding may grow nodes and move what earlier
      // references pointed to.
      Node& p = f.nodes[pop];
      p.open = &ps->open;
      p.anchor = static_cast<int>(i);
      p.owner = static_cast<int>(i);
      p.pad = {u, u, u, u};
      p.hasBg = true;
      p.bg = Brush(t.Background);
      p.radius = Corners::All(t.Radius + 2);
      p.borderColor = t.Border;
      p.borderW = 1;
      p.shadow = {0, 6, 20, 0, Color{0, 0, 0, 46}};
      p.role = Role::List;
    }
    f.overlays.push_back(pop);
    c.open_.push_back(pop);
    int sc = c.add(static_cast<int>(NodeKind::Scroll), "");
    f.nodes[sc].scroll = &ps->scroll;
    f.nodes[sc].clip = true;
    f.nodes[sc].maxH = 60 * u;
    f.nodes[sc].fillW = true;
    f.nodes[sc].align = Align::Stretch;
    c.open_.push_back(sc);
    // The items are copied because each add may reallocate nodes and so invalidate a reference to
    // the select's list.
    std::vector<std::string> items = f.nodes[i].items;
    for (size_t j = 0; j < items.size(); ++j) {
      int it = c.add(static_cast<int>(NodeKind::PopupItem), items[j]);
      Node& n = f.nodes[it];
      n.text = items[j];
      n.label = items[j];
      n.index = static_cast<int>(j);
      // owner and index let a chosen item be traced back to its select and to its position in the
      // list.
      n.owner = static_cast<int>(i);
      n.role = Role::ListItem;
      n.pad = {1.5f * u, 2.5f * u, 1.5f * u, 2.5f * u};
      n.radius = Corners::All(t.Radius);
    }
    c.open_.resize(c.open_.size() - 3);
  }
}

void* Stage::LocalSlot(uint64_t owner, uint64_t key, const std::type_info& type,
                       std::shared_ptr<void> (*make)(void*), void* init) {
  // A slot is made afresh when the key is missing or holds another type; an existing slot keeps
  // its first owner and its value.
  auto it = locals_.find(key);
  if (it == locals_.end() || *it->second.type != type) {
    Local l{owner, &type, make(init)};
    it = locals_.insert_or_assign(key, std::move(l)).first;
  }
  return it->second.value.get();
}

// Linear in time: going from 0 to 1 over 200 ms, the value is 0.25 after 50 ms. A new target
// starts from the value reached, so switching to 0 at that moment starts from 0.25.
float Stage::Animate(uint64_t owner, uint64_t key, float target, Duration d) {
  Time now = host_->Now();
  // A new slot starts at rest on the target, so the first call returns the target with no
  // animation.
  Anim init{target, target, now};
  auto make = [](void* v) -> std::shared_ptr<void> {
    return std::make_shared<Anim>(*static_cast<Anim*>(v));
  };
  Anim* a = static_cast<Anim*>(LocalSlot(owner, key, typeid(Anim), make, &init));
  auto valueAt = [&](const Anim& x) {
    // A zero or negative duration jumps straight to the target.
    if (d.count() <= 0) return x.to;
    float t = std::chrono::duration<float>(now - x.start) / std::chrono::duration<float>(d);
    t = std::clamp(t, 0.0f, 1.0f);
    return x.from + (x.to - x.from) * t;
  };
  if (a->to != target) {
    a->from = valueAt(*a);
    a->to = target;
    a->start = now;
  }
  float v = valueAt(*a);
  // Keeps asking for frames until the value reaches the target.
  if (v != a->to) WantFrame();
  return v;
}

// A slot with default state is created on the first call for an id.
Stage::EditState* Stage::Edit(uint64_t id) {
  EditState init;
  auto make = [](void* v) -> std::shared_ptr<void> {
    return std::make_shared<EditState>(*static_cast<EditState*>(v));
  };
  return static_cast<EditState*>(
      LocalSlot(id, salted(id, editSalt), typeid(EditState), make, &init));
}

Stage::PopupState* Stage::Popup(uint64_t id) {
  PopupState init;
  auto make = [](void* v) -> std::shared_ptr<void> {
    return std::make_shared<PopupState>(*static_cast<PopupState*>(v));
  };
  return static_cast<PopupState*>(
      LocalSlot(id, salted(id, popupSalt), typeid(PopupState), make, &init));
}

const Stage::Events* Stage::EventsFor(uint64_t id) const {
  auto it = shown_.find(id);
  return it == shown_.end() ? nullptr : &it->second;
}

bool Stage::IsHovered(uint64_t id) const {
  // Id 0 is never hovered.
  return id != 0 && std::find(hoverPath_.begin(), hoverPath_.end(), id) != hoverPath_.end();
}

RectF Stage::BoundsOf(uint64_t id) const {
  const Node* n = cur_->Find(id);
  // Unknown ids give an empty rect.
  return n == nullptr ? RectF{} : n->rect;
}

// Walks the current frame depth-first. Nodes whose role ends up None are left out, and their
// children attach to the nearest emitted ancestor.
std::vector<AccessibleNode> Stage::Accessible() const {
  const Frame& f = *cur_;
  std::vector<AccessibleNode> out;
  // Layers are visited after the tree, as children of the window.
  auto visit = [&](auto&& self, int i, int parentEntry, bool layer) -> void {
    const Node& n = f.nodes[i];
    // Popovers and modals are reached only through overlays, never as ordinary children.
    if ((n.kind == NodeKind::Popover || n.kind == NodeKind::Modal) && !layer) return;
    bool clickable = interactive(i);
    Role role = n.role;
    if (role == Role::None && clickable) role = Role::Button;
    // An unlabelled group and an empty text have nothing to announce and are dropped.
    if (role == Role::Group && n.label.empty()) role = Role::None;
    if (role == Role::Text && n.text.empty()) role = Role::None;
    int entry = parentEntry;
    if (role != Role::None) {
      AccessibleNode a;
      a.node = i;
      a.id = n.id;
      a.role = role;
      // The name is the label, or else the text for texts and buttons, or else the tooltip.
      a.name = !n.label.empty()                                     ? n.label
               : (role == Role::Text || n.kind == NodeKind::Button) ? n.text
                                                                    : "";
      if (a.name.empty() && !n.tooltip.empty()) a.name = n.tooltip;
      a.description = n.description;
      a.error = n.errorText;
      a.enabled = enabled(i);
      a.focused = n.id == focus_;
      a.focusable = n.focusable || clickable;
      // Uses the visible part when the node is clipped, and the whole box otherwise.
      a.rect = n.clipRect.Empty() ? n.rect : n.clipRect;
      a.parent = parentEntry;
      switch (n.kind) {
        case NodeKind::Switch:
          a.checked = n.boundBool != nullptr && *n.boundBool;
          break;
        case NodeKind::Segment: {
          const Node& p = f.nodes[n.parent];
          // A segment is checked when its parent's bound index equals its own index.
          a.checked = p.boundInt != nullptr && *p.boundInt == n.index;
          break;
        }
        case NodeKind::TextField:
        case NodeKind::TextArea:
        case NodeKind::Combo:
          a.editable = true;
          a.value = n.shown;
          break;
        case NodeKind::Select:
          a.value = n.shown;
          break;
        case NodeKind::Progress:
          // Rounded percent: 0.456 gives 46.
          a.value = n.hasProgress ? std::to_string(static_cast<int>(n.progress * 100 + 0.5f)) : "";
          break;
        default:
          break;
      }
      // The index is taken before the push and recorded in the parent first, so the children lists
      // hold indices into out.
      entry = static_cast<int>(out.size());
      if (parentEntry >= 0) out[static_cast<size_t>(parentEntry)].children.push_back(entry);
      out.push_back(std::move(a));
    }
    for (int k : n.kids) self(self, k, entry, false);
  };
  visit(visit, 0, -1, false);
  for (int o : f.overlays) visit(visit, o, -1, true);
  return out;
}

}  // namespace qv::desktop::ui
