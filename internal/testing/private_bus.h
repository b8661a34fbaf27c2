#pragma once
// A D-Bus daemon of one test's own, on which the test plays a desktop service (a portal) for the
// client under test. It starts no services of the machine's on demand, so a real service
// installed here never answers in the scripted one's place. One thread owns it; the daemon is
// stopped when the object goes away.

#include <memory>
#include <string>

#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace qv::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The bus's address; empty when dbus-daemon is missing or did not start.
  const std::string& Address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::string address_;
};

}  // namespace qv::testing
