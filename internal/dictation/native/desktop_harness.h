#pragma once
// Test-only: the desktop that the delivery tests and benchmarks type into. It checks that the
// test services run (an X server with a window manager and the accessibility bus, started by
// scripts/with-services.sh) and drives the text-field application (testapp/) in a process of
// its own. Header-only, so the test and the benchmark binaries share it without it becoming
// part of the package. One thread owns each object.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/dictation/native/shims.h"
#include "internal/dictation/native/x11_desktop.h"
#include "internal/testing/child_process.h"
#include "internal/testing/eventually.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/services.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"

namespace qv::dictation::native::desktoptest {

// The name the application goes by without a desktop-file id (its executable's).
inline constexpr std::string_view appExecutable = "qv_dictation_native_textfield";

// Empty when the desktop services run; otherwise what is missing.
inline std::string MissingServices() {
  std::string missing;
  for (const char* v : {"QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_ACCESSIBILITY"}) {
    if (!qv::testing::ServiceAvailable(v)) missing += std::string(missing.empty() ? "" : ", ") + v;
  }
  return missing;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string Unhex(std::string_view hex) {
  if (hex == "-") return "";
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  }
  return out;
}

// Image bytes for the clipboard, `size` of them after a PNG signature: they only have to come
// back unchanged.
inline std::string SamplePNG(size_t size = 4096) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::mt19937 rng(7);
  while (png.size() < size) png.push_back(static_cast<char>(rng() & 0xff));
  return png;
}

// A deadline for a clipboard save or an accessibility question in a test: the inserter's own
// budget for one delivery from now.
inline Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// Polls `done` every 10 ms for up to `limit` of real time: the desktop is another process,
// so there is no event to wait on.
using qv::testing::Eventually;

using qv::testing::ScopedEnv;

// The text-field application.
class TextFieldApp {
 public:
  // Starts it with the given options ("--a11y", "--no-edit", "--app-id=ID") and waits until it
  // is the front application with its window focused.
  static qv::Result<std::unique_ptr<TextFieldApp>> Start(Shims& shims,
                                                         std::vector<std::string> options) {
    std::vector<std::string> argv = {qv::testing::BuildDir() +
                                     "/internal/dictation/native/qv_dictation_native_textfield"};
    std::string front(appExecutable);
    for (const std::string& o : options) {
      argv.push_back(o);
      if (o.starts_with("--app-id=")) {
        front = o.substr(9);
        if (front.ends_with(".desktop")) front.resize(front.size() - 8);
      }
    }
    return StartProgram(shims, argv, front);
  }

  // Another program that answers the same commands; `front` is the name it goes by as the
  // front application (empty: the name of its executable), or "-" when it is not expected to
  // be known as one.
  static qv::Result<std::unique_ptr<TextFieldApp>> StartProgram(
      Shims& shims, const std::vector<std::string>& argv, std::string front) {
    auto child = qv::testing::ChildProcess::Start(argv);
    if (!child) return child.error();
    std::unique_ptr<TextFieldApp> app(new TextFieldApp(std::move(*child)));
    std::optional<std::string> ready = app->child_->ReadLine(std::chrono::seconds(20));
    if (!ready || *ready != "ready") return New("text field: the application did not start");
    if (front == "-") return app;
    if (front.empty()) front = ExecutableName(app->Pid());
    if (!Eventually([&] { return shims.FrontApp() == front; }, std::chrono::seconds(30))) {
      return New("text field: the application did not come to the front (front is \"" +
                 shims.FrontApp() + "\")");
    }
    return app;
  }

  int Pid() const { return child_->Pid(); }

  // One command and its answer.
  std::string Ask(std::string_view command) {
    if (child_->WriteLine(command)) return "";
    return child_->ReadLine(std::chrono::seconds(10)).value_or("");
  }
  std::string Text() {
    std::string r = Ask("text");
    return r.starts_with("text ") ? Unhex(r.substr(5)) : "<no answer: " + r + ">";
  }
  bool Clear() { return Ask("clear") == "ok"; }
  // Sets the field's text and selects its characters `start` to `end`.
  bool Set(std::string_view text, int start, int end) {
    return Ask("set " + Hex(text) + " " + std::to_string(start) + " " + std::to_string(end)) ==
           "ok";
  }
  bool SetClip(std::string_view text, std::string_view png) {
    return Ask("setclip " + Hex(text) + " " + Hex(png)) == "ok";
  }
  // The clipboard's text and PNG bytes as this application reads them.
  std::pair<std::string, std::string> GetClip() {
    std::string r = Ask("getclip");
    if (!r.starts_with("clip ")) return {"<no answer: " + r + ">", ""};
    size_t space = r.find(' ', 5);
    return {Unhex(r.substr(5, space - 5)),
            space == std::string::npos ? "" : Unhex(r.substr(space + 1))};
  }

 private:
  explicit TextFieldApp(std::unique_ptr<qv::testing::ChildProcess> c) : child_(std::move(c)) {}
  std::unique_ptr<qv::testing::ChildProcess> child_;
};

// Another Wayland client's side of the clipboard, through the wl-copy and wl-paste commands.
// Puts `data` on the clipboard as `mime`; wl-copy goes on serving it in the background until
// another client takes the clipboard, with no descriptor of the test's kept open.
inline bool wlCopy(const std::string& mime, const std::string& data) {
  FILE* in = popen(("wl-copy --type '" + mime + "' >/dev/null 2>&1").c_str(), "w");
  if (in == nullptr) return false;
  bool written = std::fwrite(data.data(), 1, data.size(), in) == data.size();
  return pclose(in) == 0 && written;
}

// The MIME types the clipboard offers, one a line.
inline std::string wlTypes() {
  FILE* out = popen("wl-paste --list-types 2>/dev/null", "r");
  if (out == nullptr) return "<none>";
  std::string types;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) types.append(buf, n);
  return pclose(out) == 0 ? types : "<none>";
}

// The clipboard's data as `mime`, or "<none>" when it cannot be read.
inline std::string wlPaste(const std::string& mime) {
  FILE* out = popen(("wl-paste --no-newline --type '" + mime + "' 2>/dev/null").c_str(), "r");
  if (out == nullptr) return "<none>";
  std::string data;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) data.append(buf, n);
  return pclose(out) == 0 ? data : "<none>";
}

// Another Wayland client owning the clipboard (testapp/clipboard_owner.cpp), serving its types
// at the pace its options set ("--delay", "--chunk", "--every", "--stall"). It runs in the
// compositor WAYLAND_DISPLAY names until another client takes the clipboard or it is destroyed.
class ClipboardOwner {
 public:
  struct Type {
    std::string Mime;
    std::string Data;
  };

  // Starts it and waits until its selection is the seat's.
  static qv::Result<std::unique_ptr<ClipboardOwner>> Start(const std::vector<Type>& types,
                                                           std::vector<std::string> options) {
    std::unique_ptr<ClipboardOwner> owner(new ClipboardOwner());
    std::vector<std::string> argv = {qv::testing::BuildDir() +
                                     "/internal/dictation/native/qv_dictation_native_clipowner"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (size_t i = 0; i < types.size(); ++i) {
      const std::string file = owner->dir_.Join("type" + std::to_string(i));
      std::ofstream out(file, std::ios::binary);
      if (!out.write(types[i].Data.data(), static_cast<std::streamsize>(types[i].Data.size())) ||
          !out.flush()) {
        return New("clipboard owner: the data cannot be written");
      }
      argv.push_back(types[i].Mime + "=" + file);
    }
    auto child = qv::testing::ChildProcess::Start(argv);
    if (!child) return child.error();
    owner->child_ = std::move(*child);
    std::optional<std::string> ready = owner->child_->ReadLine(std::chrono::seconds(20));
    if (!ready || *ready != "ready") {
      return New("clipboard owner: it did not take the clipboard (" + ready.value_or("nothing") +
                 ")");
    }
    return owner;
  }

  // Whether another client took the clipboard from it (waiting up to `limit` for that).
  bool Cancelled(Duration limit) {
    if (cancelled_) return true;
    std::optional<std::string> line = child_->ReadLine(limit);
    cancelled_ = line == "cancelled";
    return cancelled_;
  }

 private:
  ClipboardOwner() = default;
  qv::testing::TempDir dir_;
  std::unique_ptr<qv::testing::ChildProcess> child_;
  bool cancelled_ = false;
};

}  // namespace qv::dictation::native::desktoptest
