#pragma once
// The compositor's data-control protocol as a client declares it: the standard family
// (ext_data_control_…_v1) and the older wlroots one (zwlr_data_control_…_v1), which differ only
// in their names. Shared by the Wayland clipboard and the test programs that play other
// clipboard owners; header-only, with no state beyond the two tables.

#include <wayland-client.h>

#include <cstdint>
#include <string>

namespace qv::dictation::native {

// Request and event numbers, the same in both families of the protocol.
enum : uint32_t {
  opCreateDataSource = 0,  // manager
  opGetDataDevice = 1,
  opManagerDestroy = 2,
  opSetSelection = 0,  // device
  opDeviceDestroy = 1,
  opOffer = 0,  // source
  opSourceDestroy = 1,
  opReceive = 0,  // offer
  opOfferDestroy = 1,
};

// The four interfaces of a data-control protocol as the compositor declares them. The standard
// family (ext_…) and the older wlroots one (zwlr_…) differ only in their names.
struct Protocol {
  explicit Protocol(const std::string& prefix)
      : managerName(prefix + "manager_v1"),
        deviceName(prefix + "device_v1"),
        sourceName(prefix + "source_v1"),
        offerName(prefix + "offer_v1") {
    newSource[0] = &source;
    newDevice[0] = &device;
    newDevice[1] = &wl_seat_interface;
    anOffer[0] = &offer;
    aSource[0] = &source;
    managerRequests[0] = {"create_data_source", "n", newSource};
    managerRequests[1] = {"get_data_device", "no", newDevice};
    managerRequests[2] = {"destroy", "", noTypes};
    deviceRequests[0] = {"set_selection", "?o", aSource};
    deviceRequests[1] = {"destroy", "", noTypes};
    deviceRequests[2] = {"set_primary_selection", "?o", aSource};
    deviceEvents[0] = {"data_offer", "n", anOffer};
    deviceEvents[1] = {"selection", "?o", anOffer};
    deviceEvents[2] = {"finished", "", noTypes};
    deviceEvents[3] = {"primary_selection", "?o", anOffer};
    sourceRequests[0] = {"offer", "s", noTypes};
    sourceRequests[1] = {"destroy", "", noTypes};
    sourceEvents[0] = {"send", "sh", noTypes};
    sourceEvents[1] = {"cancelled", "", noTypes};
    offerRequests[0] = {"receive", "sh", noTypes};
    offerRequests[1] = {"destroy", "", noTypes};
    offerEvents[0] = {"offer", "s", noTypes};
    manager = {managerName.c_str(), 1, 3, managerRequests, 0, nullptr};
    device = {deviceName.c_str(), 1, 3, deviceRequests, 4, deviceEvents};
    source = {sourceName.c_str(), 1, 2, sourceRequests, 2, sourceEvents};
    offer = {offerName.c_str(), 1, 2, offerRequests, 1, offerEvents};
  }
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  const std::string managerName, deviceName, sourceName, offerName;
  wl_interface manager{}, device{}, source{}, offer{};
  const wl_interface* noTypes[2] = {nullptr, nullptr};
  const wl_interface* newSource[1] = {};
  const wl_interface* newDevice[2] = {};
  const wl_interface* anOffer[1] = {};
  const wl_interface* aSource[1] = {};
  wl_message managerRequests[3]{}, deviceRequests[3]{}, deviceEvents[4]{}, sourceRequests[2]{},
      sourceEvents[2]{}, offerRequests[2]{}, offerEvents[1]{};
};

inline const Protocol& standardProtocol() {
  static const Protocol p("ext_data_control_");
  return p;
}
inline const Protocol& wlrootsProtocol() {
  static const Protocol p("zwlr_data_control_");
  return p;
}

}  // namespace qv::dictation::native
