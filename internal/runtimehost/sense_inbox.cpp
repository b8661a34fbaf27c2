/*
 * Adapts the sense registry's inbox to the host by copying each sense observation field by field
 * into the host's perception record, posting it through the shared host link and turning the
 * host's result into its text form; pause requests go through the same link.
 */
#include "internal/runtimehost/sense_inbox.h"

#include "internal/runtimehost/host.h"
#include "internal/sense/observation.h"

namespace qv::runtimehost {
namespace {

perception::Observation fromSense(const sense::Observation& o) {
  perception::Observation out;
  out.Status = o.Status;
  out.ID = o.ID;
  out.Source = o.Source;
  out.Kind = o.Kind;
  out.Scope = o.Scope;
  out.ObservedAt = o.ObservedAt;
  out.ExpiresAt = o.ExpiresAt;
  out.Summary = o.Summary;
  out.Severity = o.Severity;
  // Reserving once keeps the copy to a single allocation; each evidence item keeps only its kind
  // and reference.
  out.Evidence.reserve(o.Evidence.size());
  for (const sense::Evidence& e : o.Evidence) out.Evidence.push_back({e.Kind, e.Ref});
  out.Origin = {o.Origin.Primitive, o.Origin.Platform, o.Origin.Permission};
  return out;
}

class senseInbox final : public sense::PerceptionInbox {
 public:
  explicit senseInbox(std::shared_ptr<hostLink> link) : link_(std::move(link)) {}

  std::pair<std::string, bool> PostObservation(const sense::Observation& o) override {
    // If the link does not run the callback, this default is what returns: the Invalid result's
    // text and false.
    std::pair<perception::Result, bool> got{perception::Result::Invalid, false};
    link_->with([&](Host& h) { got = h.PostObservation(fromSense(o)); });
    return {perception::String(got.first), got.second};
  }

  void PauseAttentionSource(std::string_view primitive) override {
    link_->with([&](Host& h) { h.PauseAttentionSource(primitive); });
  }

 private:
  const std::shared_ptr<hostLink> link_;
};

}  // namespace

std::shared_ptr<sense::PerceptionInbox> NewSenseInbox(Host& h) {
  return std::make_shared<senseInbox>(h.link);
}

}  // namespace qv::runtimehost
