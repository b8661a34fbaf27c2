#pragma once
// Stand-ins for the system's sound player in tests, and recordings for them to play.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {

// Writes into `dir` a player that plays until it is killed ("long-player"), one that ends at
// once ("short-player"), and the folder "rec" with two recordings, "a.wav" and "b.wav". Call it
// under ASSERT_NO_FATAL_FAILURE.
inline void WritePlayers(const qv::testing::TempDir& dir) {
  ASSERT_FALSE(WriteFileAtomic(dir.Join("long-player"), "#!/bin/sh\nexec sleep 60\n"));
  ASSERT_FALSE(WriteFileAtomic(dir.Join("short-player"), "#!/bin/sh\nexit 0\n"));
  ::chmod(dir.Join("long-player").c_str(), 0700);
  ::chmod(dir.Join("short-player").c_str(), 0700);
  ::mkdir(dir.Join("rec").c_str(), 0700);
  for (const char* f : {"a.wav", "b.wav"}) {
    ASSERT_FALSE(WriteFileAtomic(dir.Join("rec/") + f, "RIFF"));
  }
}

}  // namespace qv::cmd
