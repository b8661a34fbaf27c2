#pragma once
// Ctrl+V in a Wayland session through the desktop's remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop), for compositors that offer no virtual keyboard to
// applications (GNOME, KDE Plasma). The first paste asks the desktop for a keyboard, which asks
// the user; the grant is kept for as long as this object lives (the program's run), and a
// refusal is not asked again in that time.
//
// Private to the native layer. Every method is safe from any thread: one mutex guards the
// connection and the session, held across a paste (and the question to the user, bounded by
// `Options::AnswerMillis`).

#include <memory>
#include <mutex>
#include <string>

namespace qv::dictation::native {

class RemoteDesktopKeyboard {
 public:
  struct Options {
    std::string Address;       // a D-Bus address; empty for the session bus
    int AnswerMillis = 60000;  // how long the user may take to answer the desktop's question
  };
  explicit RemoteDesktopKeyboard(Options opts);
  ~RemoteDesktopKeyboard();
  RemoteDesktopKeyboard(const RemoteDesktopKeyboard&) = delete;
  RemoteDesktopKeyboard& operator=(const RemoteDesktopKeyboard&) = delete;

  // Posts Ctrl+V through the portal's keyboard; false when the desktop (or the user) refused,
  // there is no such portal, or a request failed.
  bool PasteKeys();

  struct Impl;

 private:
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // guarded by mu_
};

}  // namespace qv::dictation::native
