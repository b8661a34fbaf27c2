#pragma once
// Icon: a small SVG drawing parsed once (at start-up) and drawn by any window at any size.
// Where the drawing says "currentColor" it takes the colour of the element that shows it, so
// one icon serves every theme and state. Copies share the parsed drawing; safe to read from any
// thread, drawn on the UI thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace qv::desktop::ui {

class Icon {
 public:
  Icon() = default;

  // Parses an SVG document. A document that does not parse, or has no positive view box, fails
  // with "ui: icon: …".
  static Result<Icon> Parse(std::string_view svg);

  bool Valid() const { return d_ != nullptr; }
  float ViewWidth() const;
  float ViewHeight() const;
  // The SVG text as given.
  const std::string& Source() const;
  // Unique for each parsed icon (copies share it); renderers key their caches by it.
  uint64_t ID() const;

  struct Data;

 private:
  std::shared_ptr<const Data> d_;
};

}  // namespace qv::desktop::ui
