// The USD to CNY rate of the usage store: cached in fx.json beside the ledger, refreshed from the
// currency-rate service when missing or six hours old.

#include <array>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/net/http.h"
#include "internal/usage/store.h"

namespace qv::usage {

namespace {

// The index of each name is the field number passed to decodeRate's callback: 0 rate, 1 date, 2
// fetched_at.
constexpr std::array<std::string_view, 3> rateFields = {"rate", "date", "fetched_at"};
// Field numbers for fetchRate's callback: 0 date, 1 rates.
constexpr std::array<std::string_view, 2> answerFields = {"date", "rates"};

// Reads fx.json. Any text other than spaces after the object refuses the file, as does a
// fetched_at that does not parse as RFC 3339.
Result<Rate> decodeRate(std::string_view data) {
  Rate r;
  std::string at;
  auto n =
      json::ReadLenientObject(data, rateFields, false, [&](size_t f, std::string_view v) -> Error {
        if (f == 0) return json::DecodeDouble(v, "rate", &r.USDCNY);
        if (f == 1) return json::DecodeString(v, "date", &r.Date);
        return json::DecodeString(v, "fetched_at", &at);
      });
  if (!n.has_value()) return n.error();
  if (!TrimSpace(data.substr(*n)).empty())
    return qv::New("invalid character after top-level value");
  auto t = ParseRFC3339(at);
  if (!t.has_value()) return t.error();
  r.FetchedAt = *t;
  return r;
}

}  // namespace

// Places fx.json in the ledger file's directory, so "data/ledger.json" gives "data/fx.json". A
// path without a slash gives "fx.json" in the working directory. An empty ledger path gives an
// empty result, meaning no file.
std::string Store::ratePath() const {
  if (path.empty()) return {};
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "fx.json";
  return path.substr(0, slash + 1) + "fx.json";
}

// Every failure here (no path, an unreadable or malformed file, a rate that is not positive, NaN
// included through the negated comparison) leaves the rate unset without an error. rateAt takes
// the file's fetched_at, so freshness counts from the original fetch, not from startup.
void Store::loadRate() {
  std::string p = ratePath();
  if (p.empty()) return;
  auto data = ReadFile(p, rateMaxBytes);
  if (!data.has_value()) return;
  auto r = decodeRate(*data);
  if (!r.has_value() || !(r->USDCNY > 0)) return;
  std::lock_guard<std::mutex> l(rateMu);
  rate = *r;
  rateOK = true;
  rateAt = r->FetchedAt;
}

Store::RateValue Store::Rate() {
  std::lock_guard<std::mutex> l(rateMu);
  return {rate, rateOK};
}

bool Store::RateProblem() {
  std::lock_guard<std::mutex> l(rateMu);
  return rateProblem;
}

bool Store::RateStale(Time now) {
  std::lock_guard<std::mutex> l(rateMu);
  // Stale when no rate is held or when the rate is at least rateFresh old.
  return !rateOK || now - rateAt >= rateFresh;
}

// The fetch and the file write run outside rateMu, and only the outcome is stored under the lock.
// A failed fetch or write keeps the previous rate and sets rateProblem. A fetched rate that cannot
// be written is therefore not used. Success clears rateProblem.
Error Store::RefreshRate(const Context& ctx) {
  if (!RateStale(clock.Now())) return nullptr;
  auto fetched = fetchRate(ctx, rateClient(), rateURL, clock.Now());
  Error err = fetched.has_value() ? nullptr : fetched.error();
  // The in-memory store keeps the rate in memory only: it writes no file anywhere.
  std::string p = ratePath();
  if (!err && !p.empty()) err = writeRate(p, *fetched);
  std::lock_guard<std::mutex> l(rateMu);
  if (err) {
    rateProblem = true;
    return err;
  }
  rate = *fetched;
  rateOK = true;
  rateAt = clock.Now();
  rateProblem = false;
  return nullptr;
}

// A status other than 200 closes the body and reports the status. The body is read up to
// rateMaxBytes. The result carries the answer's date and the caller's `now` as its fetch time.
Result<Rate> fetchRate(const Context& ctx, net::Client& client, const std::string& endpoint,
                       Time now) {
  net::Request req;
  req.Method = "GET";
  req.URL = endpoint;
  auto resp = client.Do(ctx, req);
  if (!resp.has_value()) return resp.error();
  std::unique_ptr<net::Response> r = std::move(*resp);
  if (r->Status != 200) {
    if (r->Body) r->Body->Close();
    return Errorf("usage: rate endpoint answered %d", r->Status);
  }
  auto body = net::ReadAtMost(*r->Body, rateMaxBytes);
  r->Body->Close();
  if (!body.has_value()) return body.error();
  std::string date;
  std::string ratesRaw;
  auto n = json::ReadLenientObject(*body, answerFields, false,
                                   [&](size_t f, std::string_view v) -> Error {
                                     if (f == 0) return json::DecodeString(v, "date", &date);
                                     ratesRaw = std::string(v);
                                     return nullptr;
                                   });
  if (!n.has_value()) return n.error();
  double cny = 0;
  // ratesRaw stays empty when the answer has no "rates" member, which leads to the missing-CNY
  // error below.
  if (!ratesRaw.empty() && TrimSpace(ratesRaw) != "null") {
    auto rates = json::Parse(ratesRaw);
    if (!rates.has_value()) return rates.error();
    if (!rates->is_object())
      return qv::New("json: cannot unmarshal into field \"rates\" of type map");
    // Any non-number value refuses the whole answer, even when CNY itself is a number.
    for (auto it = rates->begin(); it != rates->end(); ++it) {
      if (!it.value().is_number()) {
        return qv::New("json: cannot unmarshal into field \"rates\" of type float64");
      }
    }
    auto it = rates->find("CNY");
    if (it != rates->end()) cny = it->get<double>();
  }
  // A CNY rate that is missing, zero, negative or NaN all end here.
  if (!(cny > 0)) return qv::New("usage: the rate answer carries no CNY rate");
  return Rate{cny, date, now};
}

// Writes the members in the order decodeRate reads them, with fetched_at in local-zone RFC 3339
// with nanoseconds. The file is written through a ".fx-*.json" temporary with mode 0600.
Error writeRate(const std::string& path, const Rate& r) {
  json::OrderedValue o = json::OrderedValue::object();
  o["rate"] = r.USDCNY;
  o["date"] = r.Date;
  o["fetched_at"] = FormatRFC3339NanoLocal(r.FetchedAt);
  auto data = json::Marshal(o);
  if (!data.has_value()) return data.error();
  return WriteFileAtomicTemp(path, *data, ".fx-*.json", 0600);
}

}  // namespace qv::usage
