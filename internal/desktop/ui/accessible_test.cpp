// Our elements as assistive technology sees them over AT-SPI: the demo window runs in a process
// of its own (testapp/ui_demo.cpp) and this test reads and presses its elements through the
// accessibility bus, the way a screen reader does.

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/testing/child_process.h"
#include "internal/testing/services.h"
#include "internal/testing/source_paths.h"

namespace qv::desktop::ui {
namespace {

// Ref is a move-only owner of one GObject reference. Its move constructor suppresses copying, and
// move assignment swaps, so the previously held object is released when the moved-from Ref is
// destroyed.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* v) : p(v) {}
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Take takes ownership of a g_malloc'd string, copies it and frees it. A null string gives an
// empty result.
std::string Take(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

struct Found {
  Ref<AtspiAccessible> node;
  std::string role;
};

// The first element under `root` with this name (depth first).
std::optional<Found> FindNamed(AtspiAccessible* root, const std::string& name, int depth = 0) {
  // The depth cap of 30 bounds the recursion if the tree is very deep or loops.
  if (depth > 30) return std::nullopt;
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(root, &err);
  // A node whose children can't be counted is treated as holding no match.
  if (err != nullptr) {
    g_error_free(err);
    return std::nullopt;
  }
  for (gint i = 0; i < n; ++i) {
    GError* cerr = nullptr;
    // A failed child is skipped. Children that are not returned are unreferenced when their Ref
    // goes out of scope at the end of each iteration.
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(root, i, &cerr));
    if (cerr != nullptr) g_error_free(cerr);
    if (!child) continue;
    GError* nerr = nullptr;
    std::string childName = Take(atspi_accessible_get_name(child.get(), &nerr));
    if (nerr != nullptr) g_error_free(nerr);
    if (childName == name) {
      GError* rerr = nullptr;
      std::string role = Take(atspi_accessible_get_role_name(child.get(), &rerr));
      if (rerr != nullptr) g_error_free(rerr);
      return Found{std::move(child), role};
    }
    // The search is depth first: a match in this child's subtree wins over later siblings.
    if (auto f = FindNamed(child.get(), name, depth + 1)) return f;
  }
  return std::nullopt;
}

// The application with this process id on the accessibility bus.
Ref<AtspiAccessible> FindApp(int pid) {
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(desktop.get(), &err);
  if (err != nullptr) g_error_free(err);
  for (gint i = 0; i < n; ++i) {
    GError* cerr = nullptr;
    // Each application on the desktop is checked by process id. The others are released as the
    // loop moves on.
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &cerr));
    if (cerr != nullptr) g_error_free(cerr);
    if (!app) continue;
    GError* perr = nullptr;
    int p = static_cast<int>(atspi_accessible_get_process_id(app.get(), &perr));
    if (perr != nullptr) g_error_free(perr);
    if (p == pid) return app;
  }
  return {};
}

bool HasState(AtspiAccessible* a, AtspiStateType s) {
  // The state set is a new reference and is released whether or not it holds the state.
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  bool has = set != nullptr && atspi_state_set_contains(set, s);
  if (set != nullptr) g_object_unref(set);
  return has;
}

bool DoFirstAction(AtspiAccessible* a) {
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  if (action == nullptr) return false;
  GError* err = nullptr;
  // Action 0 is the element's default action. A reported error counts as failure even if the call
  // returned true.
  bool ok = atspi_action_do_action(action, 0, &err);
  if (err != nullptr) {
    g_error_free(err);
    ok = false;
  }
  g_object_unref(action);
  return ok;
}

TEST(Accessibility, ElementsReachAssistiveTechnologyAndTakeItsActions) {
  // Both the display and the accessibility service are needed. A missing one skips the test,
  // unless the run requires services, in which case it fails.
  for (const char* v : {"QV_TEST_DISPLAY", "QV_TEST_ACCESSIBILITY"}) {
    if (!qv::testing::ServiceAvailable(v)) {
      if (qv::testing::ServicesRequired()) FAIL() << v << " is required";
      GTEST_SKIP() << "needs " << v << " (run under scripts/with-services.sh)";
    }
  }
  qv::testing::ServiceLock lock("desktop");
  auto demo = qv::testing::ChildProcess::Start(
      {qv::testing::BesideThisBinary("qv_desktop_ui_demo")},
      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(demo) << demo.error().Text();
  std::optional<std::string> line = (*demo)->ReadLine(std::chrono::seconds(10));
  // The demo prints "ready" once its window is up, and only then is the bus searched.
  ASSERT_EQ(line, "ready");

  ASSERT_NE(atspi_init(), 2);
  Ref<AtspiAccessible> app;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<Found> press;
  // The application and its button appear on the bus asynchronously, so the search is retried
  // every 100 ms for up to 10 s.
  while (std::chrono::steady_clock::now() < deadline) {
    app = FindApp(static_cast<int>((*demo)->Pid()));
    if (app) press = FindNamed(app.get(), "Press me");
    if (press) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(press) << "the demo's button never appeared on the accessibility bus";
  EXPECT_EQ(press->role, "push button");
  ASSERT_TRUE(DoFirstAction(press->node.get()));
  // The demo prints one line per action it receives, which proves the press reached the
  // application and not just the bus.
  EXPECT_EQ((*demo)->ReadLine(std::chrono::seconds(5)), "clicked Press me");

  std::optional<Found> sw = FindNamed(app.get(), "Dark mode");
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->role, "check box");
  EXPECT_FALSE(HasState(sw->node.get(), ATSPI_STATE_CHECKED));
  ASSERT_TRUE(DoFirstAction(sw->node.get()));
  EXPECT_EQ((*demo)->ReadLine(std::chrono::seconds(5)), "switch on");
  bool checked = false;
  // The checked state is published asynchronously, so it is polled up to 50 times 50 ms, about 2.5
  // s.
  for (int i = 0; i < 50 && !checked; ++i) {
    checked = HasState(sw->node.get(), ATSPI_STATE_CHECKED);
    if (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(checked) << "the switch's state did not follow";

  std::optional<Found> disabled = FindNamed(app.get(), "Disabled action");
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(HasState(disabled->node.get(), ATSPI_STATE_ENABLED));

  std::optional<Found> field = FindNamed(app.get(), "Email");
  ASSERT_TRUE(field);
  EXPECT_TRUE(HasState(field->node.get(), ATSPI_STATE_EDITABLE));
  (*demo)->Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace qv::desktop::ui
