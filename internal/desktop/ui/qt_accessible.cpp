// Accessibility: our windows draw their elements themselves, so Qt sees one widget per window.
// An accessible interface over the element tree gives each element that has a role its own node
// (its name, description, state, rectangle and actions), which Qt's bridge hands to AT-SPI:
// screen readers read them and assistive tools (and our tests) press them.

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QWindow>
#include <unordered_map>

#include "internal/desktop/ui/qt_internal.h"

namespace qv::desktop::ui {

namespace {

// Maps the toolkit's roles onto Qt's: TextField and TextArea both become EditableText, and
// Role::None ends as NoRole.
QAccessible::Role qtRole(Role r) {
  switch (r) {
    case Role::Group:
      return QAccessible::Grouping;
    case Role::Text:
      return QAccessible::StaticText;
    case Role::Button:
      return QAccessible::Button;
    case Role::Switch:
      return QAccessible::CheckBox;
    case Role::RadioButton:
      return QAccessible::RadioButton;
    case Role::ComboBox:
      return QAccessible::ComboBox;
    case Role::TextField:
    case Role::TextArea:
      return QAccessible::EditableText;
    case Role::List:
      return QAccessible::List;
    case Role::ListItem:
      return QAccessible::ListItem;
    case Role::ProgressBar:
      return QAccessible::ProgressBar;
    case Role::Image:
      return QAccessible::Graphic;
    case Role::Dialog:
      return QAccessible::Dialog;
    case Role::ScrollArea:
      return QAccessible::Pane;
    case Role::None:
      break;
  }
  return QAccessible::NoRole;
}

// Declared ahead because each ElementAccessible keeps a pointer to its root, and its methods,
// defined after SurfaceAccessible, ask the root for the current frame's nodes.
class SurfaceAccessible;

// One element. It names its element by id, so it stays valid across frames while the element
// exists.
class ElementAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  // `root_` is not owned. The root creates and registers each element interface, deletes the ones
  // whose elements are gone, and deletes the rest in its destructor.
  ElementAccessible(SurfaceAccessible* root, uint64_t id) : root_(root), id_(id) {}

  // Valid only while the surface widget lives and the current frame still holds a node with this
  // id.
  bool isValid() const override;
  // There is no QObject: the element is only painted by the surface, not a widget of its own.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int index) const override;
  int childCount() const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QString text(QAccessible::Text t) const override;
  void setText(QAccessible::Text t, const QString& text) override;
  QRect rect() const override;
  QAccessible::Role role() const override;
  QAccessible::State state() const override;
  // Only the action interface is offered; names, values and state come through the base
  // interface's methods.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  QStringList actionNames() const override;
  void doAction(const QString& name) override;
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  uint64_t id() const { return id_; }

 private:
  // Finds the id in the current frame's nodes, or answers null once the element left the tree. The
  // pointer points into the root's cache, so it is good only until a new frame refills that cache.
  const AccessibleNode* node() const;
  SurfaceAccessible* root_;
  uint64_t id_;
};

// The window: the root of its elements.
class SurfaceAccessible final : public QAccessibleWidget {
 public:
  explicit SurfaceAccessible(Surface* s) : QAccessibleWidget(s, QAccessible::Window), surface_(s) {}
  // Deletes the interfaces it registered through Qt's registry, by unique id, so the registry
  // forgets them as well.
  ~SurfaceAccessible() override {
    for (auto& [id, iface] : elements_)
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
  }

  Surface* surface() const { return surface_; }

  // The accessible elements of the frame on screen (computed once per frame).
  const std::vector<AccessibleNode>& Nodes() const {
    // The QPointer goes null when the widget is destroyed; then there are no nodes.
    if (surface_ == nullptr) {
      static const std::vector<AccessibleNode> none;
      return none;
    }
    // Frame number 0 means no frame was built yet, for example when a screen reader asks before
    // the first paint, so one is built now.
    if (!surface_->stage().FrameNumber()) surface_->BuildNow();
    uint64_t frame = surface_->stage().FrameNumber();
    // Refills the cache only when the stage moved to a new frame, and rebuilds `byID_`, which maps
    // each id to its position in `cached_`.
    if (frame != cachedFrame_) {
      cached_ = surface_->stage().Accessible();
      byID_.clear();
      for (size_t i = 0; i < cached_.size(); ++i) byID_[cached_[i].id] = static_cast<int>(i);
      cachedFrame_ = frame;
    }
    return cached_;
  }
  // Answers the id's position in the current frame's nodes, or -1 when absent. It calls Nodes
  // first so the index belongs to the current frame.
  int IndexOf(uint64_t id) const {
    Nodes();
    auto it = byID_.find(id);
    return it == byID_.end() ? -1 : it->second;
  }
  // Hands out one interface per id and keeps it across frames, creating and registering it on
  // first request. The method is const because Qt's child lookups are const, hence the mutable
  // map.
  QAccessibleInterface* Element(uint64_t id) const {
    auto it = elements_.find(id);
    if (it != elements_.end()) return it->second;
    auto* e = new ElementAccessible(const_cast<SurfaceAccessible*>(this), id);
    QAccessible::registerAccessibleInterface(e);
    elements_[id] = e;
    return e;
  }
  // `index` is a position in Nodes(); one out of range answers null.
  QAccessibleInterface* Entry(int index) const {
    const auto& nodes = Nodes();
    if (index < 0 || index >= static_cast<int>(nodes.size())) return nullptr;
    return Element(nodes[static_cast<size_t>(index)].id);
  }
  // Node rectangles are in the widget's coordinates. The widget's global origin is added and each
  // part truncated: a node at (10.7, 20.2, 50.9, 8) in a widget at (100, 200) gives QRect(110,
  // 220, 50, 8).
  QRect ToScreen(RectF r) const {
    QPoint o = surface_->mapToGlobal(QPoint(0, 0));
    return QRect(o.x() + static_cast<int>(r.X), o.y() + static_cast<int>(r.Y),
                 static_cast<int>(r.W), static_cast<int>(r.H));
  }
  // Nodes with a negative parent are the window's direct children, in the frame's order.
  std::vector<int> TopLevel() const {
    std::vector<int> out;
    const auto& nodes = Nodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].parent < 0) out.push_back(static_cast<int>(i));
    }
    return out;
  }
  // Drops the nodes of elements that are gone, and tells the bridge when the set changed.
  void Refresh() {
    if (surface_ == nullptr) return;
    const auto& nodes = Nodes();
    // A running hash over the ids in order, so an added, removed or reordered element changes it.
    // A change of name or state alone does not.
    uint64_t sig = 1469598103934665603ull;
    for (const AccessibleNode& n : nodes) sig = (sig ^ n.id) * 1099511628211ull;
    // With the same ids in the same order, there is nothing to drop and no event is sent.
    if (sig == signature_) return;
    signature_ = sig;
    // Interfaces whose ids are missing from this frame are deleted; those still present are kept,
    // so their pointers stay stable.
    for (auto it = elements_.begin(); it != elements_.end();) {
      if (IndexOf(it->first) < 0) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(it->second));
        it = elements_.erase(it);
      } else {
        ++it;
      }
    }
    // One ObjectReorder on the window tells the bridge to read the children again.
    QAccessibleEvent ev(surface_, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&ev);
  }

  // TopLevel is recomputed on each call, which is linear in the node count.
  int childCount() const override { return static_cast<int>(TopLevel().size()); }
  QAccessibleInterface* child(int index) const override {
    std::vector<int> top = TopLevel();
    if (index < 0 || index >= static_cast<int>(top.size())) return nullptr;
    return Entry(top[static_cast<size_t>(index)]);
  }
  // Answers the position among the top-level children, not among all nodes; -1 for an interface of
  // another kind or for a nested element.
  int indexOfChild(const QAccessibleInterface* c) const override {
    auto* e = dynamic_cast<const ElementAccessible*>(c);
    if (e == nullptr) return -1;
    std::vector<int> top = TopLevel();
    int at = IndexOf(e->id());
    for (size_t i = 0; i < top.size(); ++i) {
      if (top[i] == at) return static_cast<int>(i);
    }
    return -1;
  }
  // `x` and `y` are screen coordinates, as rect() is. The first top-level child containing the
  // point wins where rectangles overlap, and the search then descends into it for the deepest hit.
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i : TopLevel()) {
      QAccessibleInterface* c = Entry(i);
      if (c != nullptr && c->rect().contains(x, y)) {
        QAccessibleInterface* deeper = c->childAt(x, y);
        return deeper != nullptr ? deeper : c;
      }
    }
    return nullptr;
  }
  // Answers the first node marked focused in frame order, or null when none is.
  QAccessibleInterface* focusChild() const override {
    for (const AccessibleNode& n : Nodes()) {
      if (n.focused) return Element(n.id);
    }
    return nullptr;
  }
  // The window's accessible name is its title; everything else comes from the widget default.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && surface_ != nullptr) return surface_->windowTitle();
    return QAccessibleWidget::text(t);
  }

 private:
  QPointer<Surface> surface_;
  mutable std::vector<AccessibleNode> cached_;
  mutable std::unordered_map<uint64_t, int> byID_;
  // All ones, so the first call to Nodes() always fills the cache.
  mutable uint64_t cachedFrame_ = ~0ull;
  mutable std::unordered_map<uint64_t, QAccessibleInterface*> elements_;
  // Stays 0 until the first Refresh that finds nodes.
  uint64_t signature_ = 0;
};

const AccessibleNode* ElementAccessible::node() const {
  int i = root_->IndexOf(id_);
  return i < 0 ? nullptr : &root_->Nodes()[static_cast<size_t>(i)];
}

bool ElementAccessible::isValid() const { return root_->surface() != nullptr && node() != nullptr; }

QWindow* ElementAccessible::window() const {
  return root_->surface() != nullptr ? root_->surface()->windowHandle() : nullptr;
}

QAccessibleInterface* ElementAccessible::childAt(int x, int y) const {
  const AccessibleNode* n = node();
  if (n == nullptr) return nullptr;
  for (int k : n->children) {
    QAccessibleInterface* c = root_->Entry(k);
    if (c != nullptr && c->rect().contains(x, y)) {
      QAccessibleInterface* deeper = c->childAt(x, y);
      return deeper != nullptr ? deeper : c;
    }
  }
  return nullptr;
}

QAccessibleInterface* ElementAccessible::parent() const {
  const AccessibleNode* n = node();
  // A top-level element, or one already gone, reports the window as its parent.
  if (n == nullptr || n->parent < 0) return root_;
  return root_->Entry(n->parent);
}

QAccessibleInterface* ElementAccessible::child(int index) const {
  const AccessibleNode* n = node();
  if (n == nullptr || index < 0 || index >= static_cast<int>(n->children.size())) return nullptr;
  return root_->Entry(n->children[static_cast<size_t>(index)]);
}

int ElementAccessible::childCount() const {
  const AccessibleNode* n = node();
  return n == nullptr ? 0 : static_cast<int>(n->children.size());
}

int ElementAccessible::indexOfChild(const QAccessibleInterface* c) const {
  const AccessibleNode* n = node();
  auto* e = dynamic_cast<const ElementAccessible*>(c);
  if (n == nullptr || e == nullptr) return -1;
  int at = root_->IndexOf(e->id());
  for (size_t i = 0; i < n->children.size(); ++i) {
    if (n->children[i] == at) return static_cast<int>(i);
  }
  return -1;
}

QString ElementAccessible::text(QAccessible::Text t) const {
  const AccessibleNode* n = node();
  if (n == nullptr) return {};
  switch (t) {
    case QAccessible::Name:
      return QtString(n->name);
    case QAccessible::Description:
      // Any error is joined after the description with a space: "Your name" and "Required" give
      // "Your name Required". Either one alone is used as it is.
      return QtString(n->error.empty()         ? n->description
                      : n->description.empty() ? n->error
                                               : n->description + " " + n->error);
    case QAccessible::Value:
      return QtString(n->value);
    default:
      return {};
  }
}

// Only the Value text of an editable node can be set. The widget repaints only when the stage
// reports that the text changed.
void ElementAccessible::setText(QAccessible::Text t, const QString& text) {
  const AccessibleNode* n = node();
  if (t != QAccessible::Value || n == nullptr || !n->editable) return;
  if (root_->surface()->stage().SetText(id_, StdString(text))) root_->surface()->update();
}

QRect ElementAccessible::rect() const {
  const AccessibleNode* n = node();
  return n == nullptr ? QRect() : root_->ToScreen(n->rect);
}

QAccessible::Role ElementAccessible::role() const {
  const AccessibleNode* n = node();
  return n == nullptr ? QAccessible::NoRole : qtRole(n->role);
}

QAccessible::State ElementAccessible::state() const {
  QAccessible::State s;
  const AccessibleNode* n = node();
  if (n == nullptr) {
    s.invalid = true;
    return s;
  }
  s.disabled = !n->enabled;
  s.focusable = n->focusable;
  s.focused = n->focused;
  s.editable = n->editable;
  // A text field or area that is not editable is reported read-only; other roles never are.
  s.readOnly = !n->editable && (n->role == Role::TextField || n->role == Role::TextArea);
  // Only switches and radio buttons are checkable, so only they report `checked`.
  if (n->role == Role::Switch || n->role == Role::RadioButton) {
    s.checkable = true;
    s.checked = n->checked;
  }
  return s;
}

// Disabled elements offer no actions. An enabled, focusable button, for example, offers press and
// then setFocus.
QStringList ElementAccessible::actionNames() const {
  const AccessibleNode* n = node();
  if (n == nullptr || !n->enabled) return {};
  QStringList out;
  switch (n->role) {
    case Role::Switch:
      out << toggleAction() << pressAction();
      break;
    case Role::Button:
    case Role::RadioButton:
    case Role::ComboBox:
    case Role::ListItem:
      out << pressAction();
      break;
    default:
      break;
  }
  if (n->focusable) out << setFocusAction();
  return out;
}

// Press and toggle both activate the element. The widget repaints only when the stage says
// something changed.
void ElementAccessible::doAction(const QString& name) {
  Surface* s = root_->surface();
  if (s == nullptr || node() == nullptr) return;
  bool changed = false;
  if (name == pressAction() || name == toggleAction()) {
    changed = s->stage().Activate(id_);
  } else if (name == setFocusAction()) {
    changed = s->stage().Focus(id_);
  }
  if (changed) s->update();
}

// Only Surface widgets get the element-tree root. Other objects answer null, leaving them to Qt's
// own interfaces.
QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* s = dynamic_cast<Surface*>(object)) return new SurfaceAccessible(s);
  return nullptr;
}

}  // namespace

void InstallAccessibility() { QAccessible::installFactory(factory); }

// Does nothing while no assistive technology is listening. Otherwise it looks up the window's root
// interface, which the factory may create on this call, and drops stale elements.
void NotifyAccessibility(Surface* s) {
  if (!QAccessible::isActive()) return;
  if (auto* a = dynamic_cast<SurfaceAccessible*>(QAccessible::queryAccessibleInterface(s)))
    a->Refresh();
}

}  // namespace qv::desktop::ui
