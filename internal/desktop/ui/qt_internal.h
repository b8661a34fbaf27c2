#pragma once
// Internal to the Qt backend (never included outside internal/desktop/ui): the painter and text
// metrics over QPainter and QFontMetricsF, the widget that hosts a Stage, and what the backend
// files share. UI thread only.

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/desktop/ui/painter.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

class QtPlatform;
class QtWindow;

// The QFont for a size in points (the toolkit's points are Qt's device-independent pixels).
QFont QtFontFor(const Font& f);
QString QtString(std::string_view s);
std::string StdString(const QString& s);

class QtMetrics final : public TextMetrics {
 public:
  float Advance(std::string_view text, const Font& f) override;
  float Ascent(const Font& f) override;
  float Descent(const Font& f) override;
  const QFont& FontOf(const Font& f) { return metricsFor(f).font; }

 private:
  struct Metrics {
    QFont font;
    float ascent, descent;
    std::unique_ptr<QFontMetricsF> fm;
  };
  Metrics& metricsFor(const Font& f);
  std::map<std::pair<float, bool>, Metrics> fonts_;
  std::unordered_map<std::string, float> advances_;  // key: size, weight and text
};

QtMetrics& SharedQtMetrics();

class QtPainter final : public Painter {
 public:
  explicit QtPainter(QPainter* p, float scale) : p_(p), scale_(scale) {}
  float DeviceScale() const override { return scale_; }
  void Save() override;
  void Restore() override;
  void Translate(float dx, float dy) override;
  void Scale(float sx, float sy) override;
  void SetOpacity(float opacity) override;
  void ClipRect(RectF r, Corners radii) override;
  void FillPath(const Path& p, const Brush& b) override;
  void StrokePath(const Path& p, Color c, float width) override;
  void DrawShadow(const Path& p, const Shadow& s) override;
  void DrawBitmap(const Bitmap& bmp, RectF dst) override;
  void DrawIcon(const Icon& icon, RectF dst, Color tint) override;
  void DrawText(PointF baseline, std::string_view text, const Font& font, Color c) override;
  void FillRect(RectF r, const Brush& b) override;
  void FillRoundedRect(RectF r, Corners radii, const Brush& b) override;
  void StrokeRoundedRect(RectF r, Corners radii, Color c, float width) override;

 private:
  QPainter* p_;
  float scale_;
};

// The widget of one window: it owns the window's Stage, builds and paints a frame in each paint
// event and hands its input to the stage.
class Surface final : public QWidget, public StageHost {
 public:
  Surface(QtPlatform* platform, QtWindow* owner, std::function<void(Ctx&)> view, QWidget* parent,
          Qt::WindowFlags flags);
  ~Surface() override;

  Stage& stage() { return stage_; }
  QtWindow* owner() const { return owner_; }
  void Detach() { owner_ = nullptr; }
  // Builds a frame now (for assistive technology between paints).
  void BuildNow();
  // A see-through window: while no compositing manager owns the screen the window is shaped to
  // what it draws (the X Shape extension), since its see-through pixels would show black; a
  // compositor that starts or stops is followed (CompositorChanged).
  void WatchCompositor();
  void CompositorChanged(bool composited);

  // StageHost.
  TextMetrics& Metrics() override;
  Time Now() override;
  float DeviceScale() override;
  float TextScale() override;
  bool ReducedMotion() override;
  Point ScreenOrigin() override;
  void RequestFrame(Duration after) override;
  void ShowMenu(std::shared_ptr<const std::vector<MenuItem>> items, Point screen) override;
  void SetCursor(CursorShape s) override;
  void ShowTooltip(std::string_view text, Point screen) override;
  void SetClipboardText(const std::string& text) override;
  std::string ClipboardText() override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery q) const override;
  void focusOutEvent(QFocusEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool focusNextPrevChild(bool) override { return false; }  // Tab belongs to the stage

 private:
  void pointer(QMouseEvent* e, PointerKind kind);
  void key(QKeyEvent* e, KeyKind kind);
  void after(bool repaint);

  QtPlatform* platform_;
  QtWindow* owner_;
  std::function<void(Ctx&)> view_;
  Stage stage_;
  bool built_ = false;
  bool frameQueued_ = false;
  bool watchingCompositor_ = false;
  bool composited_ = true;  // a compositing manager owns the screen (see-through windows only)
  QRegion shape_;           // the mask set while there is none; empty when unshaped
};

// The window of the Qt backend. A carrier has no widget: it only holds a frame for the flyouts
// that hang from it.
class QtWindow final : public Window {
 public:
  QtWindow(QtPlatform* platform, WindowOptions opts);
  ~QtWindow() override;

  void Show(bool activate) override;
  void Hide() override;
  void Focus() override;
  bool Visible() const override;
  void Invalidate() override;
  void SetSize(int width, int height) override;
  void Move(int x, int y) override;
  Rect Frame() const override;
  void SetIgnoreMouse(bool ignore) override;
  void SetTitle(std::string_view title) override;
  void SetCloseHandler(std::function<bool()> fn) override;
  uint64_t NativeHandle() const override;

  // Surface callbacks.
  bool CloseRequested();
  void Moved();
  Surface* surface() const { return surface_; }
  const WindowOptions& options() const { return opts_; }
  // Places a flyout against its parent (or the tray icon) again.
  void Reanchor();

 private:
  void applyAllWorkspaces();
  void saveFrame();

  QtPlatform* platform_;
  WindowOptions opts_;
  QPointer<Surface> surface_;
  Rect carrierFrame_;  // carriers only
  bool carrierShown_ = false;
  bool ignoreMouse_ = false;
  std::function<bool()> onClose_;
  std::vector<QtWindow*> flyouts_;  // windows that hang from this one
};

class QtPlatform final : public Platform {
 public:
  explicit QtPlatform(QtOptions opts);
  ~QtPlatform() override;

  Error Run(std::function<void()> ready) override;
  void Quit() override;
  void Post(std::function<void()> fn) override;
  bool RunOnMain(std::function<void()> fn) override;
  bool OnMainThread() const override;
  std::function<void()> OnQuitRequested(std::function<bool()> allow) override;
  std::function<void()> OnActivate(std::function<void()> fn) override;
  std::function<void()> OnDisplaysChanged(std::function<void()> fn) override;
  std::function<void()> OnThemeChanged(std::function<void()> fn) override;
  std::unique_ptr<Window> NewWindow(WindowOptions opts) override;
  Result<std::unique_ptr<TrayIcon>> NewTrayIcon(std::string_view tooltip,
                                                std::string_view png) override;
  Result<int> MessageDialog(const MessageDialogOptions& opts) override;
  std::vector<uint64_t> DialogNativeHandles() override;
  Result<std::string> PickFolder(Window* parent, std::string_view title,
                                 std::string_view start) override;
  void OpenURL(std::string_view url, std::function<void(Error)> done) override;
  std::vector<Screen> Screens() override;
  Point Cursor() override;
  bool SystemDark() override;
  bool ReducedMotion() override;
  float TextScale() override;
  void SetThemeSource(std::string_view source) override;
  ShortcutRegistry& Shortcuts() override;
  Error SetClipboardText(std::string_view text) override;
  bool OpenedAtLogin() override { return opts_.OpenedAtLogin; }

  // Backend internals.
  Rect TrayGeometry() const;
  void SetTray(class QtTrayIcon* tray) { tray_ = tray; }
  class QtTrayIcon* Tray() const {
    return tray_;
  }
  void RememberFrame(const std::string& key, Rect r);
  std::optional<Rect> SavedFrame(const std::string& key);
  void ShowMenu(const std::vector<MenuItem>& items, Point screen);
  void FireDisplaysChanged();
  void FireQuitRequested(bool fromSignal);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  QtOptions opts_;
  class QtTrayIcon* tray_ = nullptr;
};

// The global-shortcut registry over X11 key grabs (refusing everything elsewhere).
std::unique_ptr<ShortcutRegistry> NewX11Shortcuts(QtPlatform* platform);

// Installs the accessibility of our windows (once per process).
void InstallAccessibility();
// Tells assistive technology that a window's frame changed.
void NotifyAccessibility(Surface* s);

}  // namespace qv::desktop::ui
