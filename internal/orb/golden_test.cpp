// Frames that must not change by a single byte: still and moving frames of both orbs and the
// aurora, compared with checksums of their pixels. Their pictures are kept as test artifacts. A
// deliberate change of the drawing renews the checksums (the failure prints the new ones).

#include <gtest/gtest.h>

#include "internal/orb/orb.h"
#include "internal/testing/png.h"
#include "internal/testing/services.h"

namespace qv::orb {
namespace {

using namespace std::chrono_literals;

// The draw function builds a fresh frame each time it is called, and the checksum is compared as a
// string with qv::testing::Checksum's result.
struct Golden {
  const char* name;
  std::function<RGBA()> draw;
  const char* checksum;
};

// One Renderer draws every frame, so its eased energy and smoothed level carry from frame to
// frame. The clock steps by Delta after each frame, and only the last frame is returned: with 12
// frames, that one is drawn at 1200 + 11 × 33 = 1563 ms.
RGBA orbFrame(Input in, int frames = 1) {
  Renderer r;
  RGBA img = NewRGBA(Size, Size);
  for (int i = 0; i < frames; ++i) {
    r.Frame(&img, in);
    in.Elapsed += in.Delta;
  }
  return img;
}

// The fixed Delta and Elapsed make every run draw the same frames; the level defaults to silence.
Input orbInput(Phase p, bool floating, bool still, bool inkLook, float level = 0) {
  Input in;
  in.Phase = p;
  in.Floating = floating;
  in.Static = still;
  in.Ink = inkLook;
  in.Level = level;
  in.Delta = 33ms;
  in.Elapsed = 1200ms;
  return in;
}

// The stroke share of 0.1875 on a 16-pixel band gives strokes 3 pixels thick.
RGBA auroraFrame(Phase p, bool inkLook, bool scan, float level) {
  AuroraInput in;
  in.Phase = p;
  in.Ink = inkLook;
  in.Scan = scan;
  in.Level = level;
  in.Elapsed = 900ms;
  in.StrokeShare = 0.1875;
  RGBA img = NewRGBA(240, 16);
  DrawAurora(&img, in);
  return img;
}

TEST(Golden, FramesMatchTheirChecksums) {
  const Golden frames[] = {
      {"orb-listen-still", [] { return orbFrame(orbInput(Phase::Listen, false, true, false)); },
       "6e76dc751a4a24b9"},
      {"orb-muted-still", [] { return orbFrame(orbInput(Phase::Muted, false, true, false)); },
       "bca017f97d425e1f"},
      {"orb-hold-ink-still", [] { return orbFrame(orbInput(Phase::Hold, false, true, true)); },
       "76cf1e6a96c64323"},
      {"orb-hear-moving",
       [] { return orbFrame(orbInput(Phase::Hear, false, false, false, 0.6f), 12); },
       "95612021bbda6f81"},
      {"floating-speak-still", [] { return orbFrame(orbInput(Phase::Speak, true, true, false)); },
       "97f1e406230254ce"},
      {"floating-hold-ink-still", [] { return orbFrame(orbInput(Phase::Hold, true, true, true)); },
       "67c5ddce75b0e659"},
      {"floating-listen-moving",
       [] { return orbFrame(orbInput(Phase::Listen, true, false, false, 0.7f), 12); },
       "6ff76b88ce08860e"},
      {"aurora-listen", [] { return auroraFrame(Phase::Listen, false, false, 0.8f); },
       "29121aadc07af0b7"},
      {"aurora-work-ink-scan", [] { return auroraFrame(Phase::Work, true, true, 0); },
       "ac44e56968f80031"},
  };
  // Each picture is written as a PNG before its compare, so a mismatch leaves the image to
  // inspect. EXPECT keeps the loop going, so every changed checksum is reported in one run.
  for (const Golden& g : frames) {
    SCOPED_TRACE(g.name);
    RGBA img = g.draw();
    std::string path = qv::testing::ArtifactPath(std::string(g.name) + ".png");
    EXPECT_TRUE(qv::testing::WritePNG(path, img.Width, img.Height, img.Stride, img.Pix)) << path;
    EXPECT_EQ(qv::testing::Checksum(img.Pix), g.checksum);
  }
}

}  // namespace
}  // namespace qv::orb
