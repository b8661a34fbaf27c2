// The shims of this desktop session: AT-SPI 2 for the focused field, with X11 (or the X server
// of a Wayland session) for the front window, the clipboard and the synthetic paste.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "internal/dictation/native/accessibility.h"
#include "internal/dictation/native/clipboard.h"
#include "internal/dictation/native/remote_desktop.h"
#include "internal/dictation/native/shims.h"
#include "internal/dictation/native/wayland_clipboard.h"
#include "internal/dictation/native/wayland_keyboard.h"
#include "internal/dictation/native/x11_desktop.h"

namespace qv::dictation::native {

namespace {

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (display && *display);
}

// Wayland tells no client which window is in front and lets none post keys to another unless
// the compositor offers virtual keyboards (wlroots compositors do); the accessibility bus still
// reaches native Wayland applications (the session's own bus, which serves the compositor's
// clients). The clipboard is the compositor's own where it lets clients control it
// (data-control); otherwise it is reached through the X server most sessions run beside it,
// which the compositor shares with Wayland clients as far as it chooses.
class SystemShims final : public Shims {
 public:
  using Shims::FocusedElement;
  using Shims::FrontApp;
  using Shims::InsertSelected;

  SystemShims()
      : wayland_(waylandSession()),
        ownPid_(static_cast<int>(getpid())),
        x_(X11Desktop::Open()),
        wlClip_(wayland_ ? WaylandClipboard::Open() : nullptr),
        clip_(wlClip_ ? nullptr : Clipboard::Open()),
        keyboard_(wayland_ ? WaylandKeyboard::Open() : nullptr),
        remote_(wayland_ && !keyboard_
                    ? std::make_unique<RemoteDesktopKeyboard>(RemoteDesktopKeyboard::Options{})
                    : nullptr) {}

  bool Trusted() override {
    if (wayland_) return true;
    return x_ && x_->HasXTest() && Accessibility::Get().Available(x_.get());
  }

  TrustRequest RequestTrusted() override {
    TrustRequest out;
    out.Trusted = Trusted();
    if (wayland_) {
      if (!Accessibility::Get().Available(x_.get())) {
        out.Missing = TrustGap::NoAccessibilityBusWayland;
      }
    } else if (!x_) {
      out.Missing = TrustGap::NoDisplay;
    } else if (!x_->HasXTest()) {
      out.Missing = TrustGap::NoXTest;
    } else if (!out.Trusted) {
      out.Missing = TrustGap::NoAccessibilityBus;
    }
    return out;
  }

  std::string FrontApp(Deadline until) override {
    if (x_ && !wayland_) {
      std::vector<WindowOwner> front = x_->FrontCandidates(ownPid_);
      if (!front.empty()) {
        std::string id = x_->AppID(front[0]);
        if (!id.empty() || front[0].Pid != 0) return id;
      }
    }
    // No window tells its owner: ask the accessibility bus who has the focus.
    Element e = FocusedElement(until);
    if (e == noElement) return "";
    int pid = Accessibility::Get().PidOf(e);
    ReleaseElement(e);
    return ExecutableName(pid);
  }

  // On X11 only with this session's X display: the session bus's accessibility bus may serve
  // another display, whose focused field is not where the user is dictating. In a Wayland
  // session the session's own accessibility bus is the one its applications are on; there is
  // no window list to say which is in front, so every application is asked for an active window.
  //
  // A bus that did not answer in time (or stopped answering after it had) is asked again,
  // each time with longer limits, until `until`; an answer that nothing has the focus is taken
  // at once.
  Element FocusedElement(Deadline until) override {
    if (!wayland_ && !x_) return noElement;
    Accessibility& a11y = Accessibility::Get();
    for (int attempt = 0;; ++attempt) {
      bool slow = false;
      Element e = noElement;
      if (a11y.Available(x_.get())) {
        e = a11y.Focused(wayland_ ? std::vector<int>{} : frontPids(), ownPid_, attempt, &slow);
      } else {
        slow = a11y.Reached();
      }
      if (e != noElement || !slow) return e;
      const auto pause = std::min(busRetryPause * (attempt + 1), busRetryPauseLimit);
      if (std::chrono::steady_clock::now() + pause >= until) return noElement;
      std::this_thread::sleep_for(pause);
    }
  }

  std::string ElementRole(Element e) override { return Accessibility::Get().Role(e); }
  int64_t ElementFingerprint(Element e) override { return Accessibility::Get().FingerprintOf(e); }
  void ReleaseElement(Element e) override { Accessibility::Get().Release(e); }

  InsertCode InsertSelected(std::string_view text, Deadline until,
                            std::optional<SelectionLeft>* left) override {
    if (left) left->reset();
    if (std::optional<InsertCode> no = refusal()) return *no;
    Element e = FocusedElement(until);
    if (e == noElement) return InsertCode::NotInserted;
    InsertCode code = Accessibility::Get().InsertInto(e, text, left);
    ReleaseElement(e);
    return code;
  }

  InsertCode InsertInto(Element e, std::string_view text,
                        std::optional<SelectionLeft>* left) override {
    if (left) left->reset();
    if (std::optional<InsertCode> no = refusal()) return *no;
    return Accessibility::Get().InsertInto(e, text, left);
  }

  bool DeleteSelectionLeft(Element e, const SelectionLeft& s, std::string_view text) override {
    return Accessibility::Get().DeleteSelectionLeft(e, s, text);
  }

  SaveCode ClipboardSave(Deadline until) override {
    std::optional<Saved> saved;
    bool whole = true;
    if (wlClip_) {
      std::optional<MimeContents> c = wlClip_->Save(until);
      whole = c.has_value();
      if (c && !c->empty()) saved = std::move(*c);
    } else if (clip_) {
      std::optional<ClipContents> c = clip_->Save(until);
      whole = c.has_value();
      if (c && !c->empty()) saved = std::move(*c);
    }
    const SaveCode code = !whole ? SaveCode::Incomplete : saved ? SaveCode::Saved : SaveCode::Empty;
    {
      std::lock_guard<std::mutex> lock(slotMu_);
      std::swap(slot_, saved);
    }
    return code;  // the old contents, now in `saved`, are released outside the lock
  }

  bool Copy(std::string_view text) override {
    if (wlClip_) return wlClip_->SetText(text);
    return clip_ && clip_->SetText(text);
  }

  // In a Wayland session the keys go through a virtual keyboard where the compositor offers
  // one, else through the desktop's remote-desktop portal (which asks the user once).
  bool Paste() override {
    if (wayland_) {
      if (keyboard_) return keyboard_->PasteKeys();
      return remote_ && remote_->PasteKeys();
    }
    return x_ && x_->PasteKeys();
  }

  bool TypeText(std::string_view text) override {
    return wayland_ && keyboard_ && keyboard_->TypeKeys(text);
  }

  int64_t PasteboardChange() override {
    if (wlClip_) return wlClip_->Change();
    return clip_ ? clip_->Change() : 0;
  }

  void RestorePasteboard(int64_t change) override {
    std::optional<Saved> saved;
    {
      std::lock_guard<std::mutex> lock(slotMu_);
      saved = std::exchange(slot_, std::nullopt);
    }
    if (!saved) return;
    if (auto* m = std::get_if<MimeContents>(&*saved); m && wlClip_) {
      wlClip_->RestoreIf(change, std::move(*m));
    } else if (auto* x = std::get_if<ClipContents>(&*saved); x && clip_) {
      clip_->RestoreIf(change, std::move(*x));
    }
  }

  Frame FocusedFrame() override {
    Element e = FocusedElement();
    if (e == noElement) return {};
    Frame f = Accessibility::Get().FrameOf(e);
    ReleaseElement(e);
    return f;
  }

  void MakeNonKeyWindow(uintptr_t window) override {
    if (!wayland_ && x_) x_->MakeNonKeyWindow(static_cast<uint32_t>(window));
  }

 private:
  // The pause before asking a slow bus again: a tenth of a second more each time, at most
  // half a second.
  static constexpr auto busRetryPause = std::chrono::milliseconds(100);
  static constexpr auto busRetryPauseLimit = std::chrono::milliseconds(500);

  // Why nothing may be typed now (`Secure` or `Untrusted`, decided in that order), or nothing:
  // asked before each insertion.
  std::optional<InsertCode> refusal() {
    if (!wayland_ && x_ && x_->KeyboardGrabbed()) return InsertCode::Secure;
    if (!wayland_ && !Trusted()) return InsertCode::Untrusted;
    return std::nullopt;
  }

  // The owners of the front windows, most likely front first, each once.
  std::vector<int> frontPids() {
    std::vector<int> pids;
    for (const WindowOwner& w : x_->FrontCandidates(ownPid_)) {
      if (w.Pid != 0 && std::find(pids.begin(), pids.end(), w.Pid) == pids.end()) {
        pids.push_back(w.Pid);
      }
    }
    return pids;
  }

  const bool wayland_;
  const int ownPid_;
  // The saved clipboard, in the form of the clipboard it came from.
  using Saved = std::variant<ClipContents, MimeContents>;

  const std::unique_ptr<X11Desktop> x_;
  const std::unique_ptr<WaylandClipboard> wlClip_;   // Wayland only, where data-control is offered
  const std::unique_ptr<Clipboard> clip_;            // the X server's, without the one above
  const std::unique_ptr<WaylandKeyboard> keyboard_;  // Wayland only, where offered
  const std::unique_ptr<RemoteDesktopKeyboard> remote_;  // Wayland without a virtual keyboard
  std::mutex slotMu_;
  std::optional<Saved> slot_;  // guarded by slotMu_: the saved clipboard
};

}  // namespace

std::shared_ptr<Shims> NewSystemShims() { return std::make_shared<SystemShims>(); }

}  // namespace qv::dictation::native
