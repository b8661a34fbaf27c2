#pragma once
// The fixture of the tests that need the real sound server (PulseAudio with a 16 kHz mono null
// sink "null16" as the default sink and its monitor as the default source, which
// scripts/with-services.sh provides): they skip without it, or fail when services are required.

#include <gtest/gtest.h>

#include <chrono>

#include "internal/testing/services.h"

namespace qv::audio {

// How long a test waits for the server before calling it hung.
inline constexpr auto serverWait = std::chrono::seconds(10);

class soundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
      if (qv::testing::ServicesRequired())
        FAIL() << "QV_TEST_SOUND_SERVER is not set; the sound server is required";
      GTEST_SKIP() << "no test sound server (set QV_TEST_SOUND_SERVER=1, see "
                      "scripts/with-services.sh)";
    }
    qv::testing::PinAlsaPlugins();
  }
};

}  // namespace qv::audio
