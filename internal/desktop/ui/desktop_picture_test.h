#pragma once
// Pictures of windows on the test desktop (Xvfb): a crop of the screen taken with ImageMagick,
// and the size and number of colours of a picture file, to tell a drawn window from a blank one.
// Also pictures of views drawn off screen with the toolkit's own painter.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "internal/base/atomic_file.h"
#include "internal/desktop/ui/geometry.h"
#include "internal/desktop/ui/render.h"
#include "internal/testing/command.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"

namespace qv::desktop {

// The colour of the screen's pixel at (x, y), as "r,g,b".
inline std::string PixelAt(int x, int y) {
  std::string file = qv::testing::ArtifactPath("pixel-probe.png");
  qv::testing::RunCommand("import -window root -crop 1x1+" + std::to_string(x) + "+" +
                          std::to_string(y) + " " + qv::testing::ShellQuote(file));
  std::string out =
      qv::testing::RunCommand("convert " + qv::testing::ShellQuote(file) +
                                  " -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' "
                                  "info:",
                              {qv::testing::Capture::kOutputAndErrors, true})
          .output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string RGBText(ui::Color c) {
  return std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B);
}

// Width, height and number of distinct colours of a picture.
struct Picture {
  int width = 0, height = 0, colours = 0;
};

inline Picture Measure(const std::string& file) {
  Picture p;
  std::string info =
      qv::testing::RunCommand("identify -format '%w %h %k' " + qv::testing::ShellQuote(file),
                              {qv::testing::Capture::kOutputAndErrors, true})
          .output;
  std::sscanf(info.c_str(), "%d %d %d", &p.width, &p.height, &p.colours);
  return p;
}

// Checks a window's picture: its size (a height of 0 is not checked) and that it shows more than
// a blank surface; `what` names the window in the failures.
inline void ExpectWindowPicture(const std::string& file, int width, int height,
                                const std::string& what) {
  const Picture p = Measure(file);
  EXPECT_EQ(p.width, width) << what;
  if (height > 0) {
    EXPECT_EQ(p.height, height) << what;
  }
  EXPECT_GT(p.colours, 20) << "the " << what << "'s picture is blank";
}

// Photographs a rectangle of the screen into `file`, again and again until the picture is more
// than blank (a loaded machine may take a while to paint a window that has just appeared) or 15 s
// have passed; false when no picture could be taken.
inline bool Photograph(ui::Rect r, const std::string& file) {
  bool taken = false;
  qv::testing::Eventually(
      [&] {
        auto res =
            qv::testing::RunCommand("import -window root -crop " + std::to_string(r.Width) + "x" +
                                    std::to_string(r.Height) + "+" + std::to_string(r.X) + "+" +
                                    std::to_string(r.Y) + " " + qv::testing::ShellQuote(file));
        taken = res.ExitCode() == 0;
        return taken && Measure(file).colours > 20;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(200));
  return taken;
}

// Photographs window `id` into `file` again and again until the picture is more than a blank
// window (a loaded machine may take a while to paint the first frame) or 15 s have passed.
// Empty when a picture was taken (blank or not: the caller's checks say), else why not.
inline std::string PhotographWindow(uint64_t id, const std::string& file) {
  std::string failure;
  qv::testing::Eventually(
      [&] {
        auto r = qv::testing::RunCommand("import -window " + std::to_string(id) + " " +
                                         qv::testing::ShellQuote(file));
        if (r.ExitCode() != 0) {
          failure = "import failed: " + r.output;
          return false;
        }
        failure.clear();
        return Measure(file).colours > 20;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(200));
  return failure;
}

// Draws one frame of `view`, `width` × `height` points, with the toolkit's own painter (text needs
// a platform for its fonts) and writes it to `file` as a PNG. The PNG's bytes, or why it could not
// be drawn or written.
inline Result<std::string> DrawPicture(const std::function<void(ui::Ctx&)>& view, int width,
                                       int height, const std::string& file) {
  Result<ui::Bitmap> bmp = ui::RenderView(view, width, height);
  if (!bmp) return bmp.error();
  Result<std::string> png = ui::EncodePNG(*bmp);
  if (!png) return png;
  if (Error err = WriteFileAtomic(file, *png, 0644)) return err;
  return png;
}

}  // namespace qv::desktop
