#include "internal/testing/private_bus.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace qv::testing {

PrivateBus::PrivateBus() {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
  std::string config = dir_.Join("bus.conf");
  std::ofstream(config) << "<busconfig><type>session</type>"
                        << "<listen>unix:dir=" << dir_.path() << "</listen>"
                        << "<auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                        << "</busconfig>\n";
  auto p = ChildProcess::Start(
      {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"});
  if (!p) return;
  proc_ = std::move(*p);
  if (auto line = proc_->ReadLine(std::chrono::seconds(10))) address_ = *line;
}

PrivateBus::~PrivateBus() {
  if (proc_) kill(proc_->Pid(), SIGTERM);
}

}  // namespace qv::testing
