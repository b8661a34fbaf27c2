#pragma once
// The host as the sense registry's inbox: the registry's sink posts each observation a sense
// emits (converted to the host's own record) and its source-inactive hook pauses that sense's
// findings. The inbox holds the host only through its link, so a registry that outlives the host
// posts into nothing. Safe from any thread.

#include <memory>

namespace qv::sense {
class PerceptionInbox;
}

namespace qv::runtimehost {

class Host;

std::shared_ptr<sense::PerceptionInbox> NewSenseInbox(Host& h);

}  // namespace qv::runtimehost
