// The top-up dialog's pure parts: networks and tokens, money texts, the amount field, error
// texts and the QR image of a deposit address.

#include "internal/desktop/account/topup.h"

#include <cstdlib>
#include <memory>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/ui/render.h"

namespace qv::desktop {
namespace {

// Upper bound on the PNG bytes accepted from the QR generator; a longer result is rejected before
// it is copied and decoded.
constexpr size_t maxQRImageBytes = 1 << 20;

// One accepted token on one network. A network appears once per token, in the order
// topUpTokenContracts returns them.
struct chainTokens {
  std::string_view chain;
  topUpToken token;
};
constexpr chainTokens tokenTable[] = {
    {"bsc", {"USDT", "0x55d398326f99059fF775485246999027B3197955"}},
    {"bsc", {"USDC", "0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd580d"}},
    {"arb", {"USDT", "0xFd086bC7CD5C481DCC9C85ebE478A1C0b69FCbb9"}},
    {"arb", {"USDC", "0xaf88d065e77c8cC2239327C5EDb3A432268e5831"}},
    {"base", {"USDC", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"}},
};

// True only for a non-empty run of ASCII digits. This is what rejects amounts such as "10." and
// ".5", whose empty part fails.
bool asciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// An empty text passes; the caller's length check keeps that case from arising.
bool hexDigits(std::string_view s) {
  for (char ch : s) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& topUpChains() {
  static const std::vector<std::string> ids = {"bsc", "arb", "base"};
  return ids;
}

const std::vector<std::string>& topUpChainLabels() {
  static const std::vector<std::string> labels = {"BSC", "Arbitrum", "Base"};
  return labels;
}

// Returns the id at the same index as the label, so the two lists must stay parallel and equally
// long.
std::string topUpChainForLabel(std::string_view label) {
  const auto& labels = topUpChainLabels();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) return topUpChains()[i];
  }
  return "bsc";
}

std::string topUpNetworkLabel(std::string_view chain) {
  const auto& ids = topUpChains();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == chain) return topUpChainLabels()[i];
  }
  return std::string(chain);
}

std::vector<topUpToken> topUpTokenContracts(std::string_view chain) {
  std::vector<topUpToken> out;
  for (const chainTokens& t : tokenTable) {
    if (t.chain == chain) out.push_back(t.token);
  }
  return out;
}

std::string topUpTokens(std::string_view chain) {
  std::string out;
  for (const topUpToken& t : topUpTokenContracts(chain)) {
    if (!out.empty()) out += " / ";
    out += t.Symbol;
  }
  return out;
}

// Balances are in micro-dollars, rounded to whole cents with halves up. For example, 12,345,678
// gives 1234 cents with a remainder of 5678, so "$12.35". Zero gives "$0.00", and -5000 gives
// "-<$0.01".
std::string formatTopUpBalance(int64_t m, bool known) {
  if (!known) return {};
  const char* sign = m < 0 ? "-" : "";
  // The magnitude as unsigned, so that the most negative balance does not overflow.
  uint64_t a = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
  if (a > 0 && a < 10'000) return Cat(sign, "<$0.01");
  uint64_t c = a / 10'000 + (a % 10'000 >= 5'000 ? 1 : 0);  // whole cents, halves up
  return Sprintf("%s$%d.%02d", sign, c / 100, c % 100);
}

std::string accountBalanceLine(int64_t microUSD, bool known, const i18n::Messages& m) {
  std::string dollars = formatTopUpBalance(microUSD, known);
  if (dollars.empty()) return std::string(m.TopUp.UnknownBalance);
  return Sprintf(m.TopUp.BalanceFmt, dollars);
}

// Parses without floats: an optional "$" and spaces, whole dollars, and at most two decimals. A
// single decimal means tens of cents, so "10.5" is 1050 cents.
topUpCents topUpInputCents(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == '$') s = TrimSpace(s.substr(1));
  std::vector<std::string_view> parts = Split(s, ".");
  if (parts.empty() || parts.size() > 2) return {};
  for (std::string_view p : parts) {
    if (!asciiDigits(p)) return {};
  }
  // Digits only: at most 200 fits whatever the length, so compare without parsing huge texts.
  std::string_view whole = parts[0];
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // Once leading zeros are removed, four or more digits are always above 200, so a long text is
  // rejected without being parsed; "0050" becomes "50".
  if (whole.size() > 3) return {};
  int64_t dollars = std::atoll(std::string(whole).c_str());
  // Above 200 dollars the result carries no cents. Up to 200, the cents come back even when out of
  // range, such as 150 for "1.5", marked invalid.
  if (dollars > 200) return {};
  int64_t cents = dollars * 100;
  if (parts.size() == 2) {
    std::string_view frac = parts[1];
    if (frac.size() > 2) return {};
    cents += frac.size() == 1 ? (frac[0] - '0') * 10 : (frac[0] - '0') * 10 + (frac[1] - '0');
  }
  // Both limits are inclusive: "2" and "200" are valid, while "200.01" gives 20001 cents but is
  // not valid.
  return {cents, cents >= 200 && cents <= 20000};
}

// Unknown codes, including the empty one, fall to the network error text.
std::string topUpError(std::string_view code, const i18n::Messages& m) {
  const i18n::TopUpText& t = m.TopUp;
  if (code == "bad_response" || code == "invalid_chain") return std::string(t.InvalidResponse);
  if (code == "invalid_amount") return std::string(t.AmountHint);
  if (code == "upstream_error") return std::string(t.UpstreamError);
  if (code == "order_not_found") return std::string(t.OrderNotFound);
  if (code == "too_many_pending") return std::string(t.TooManyPending);
  return std::string(t.NetworkError);
}

// Uses the process's local zone, so the same instant can give different text under different
// zones.
std::string topUpExpiry(Time t) {
  CivilTime c = InLocalZone(t);
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                 c.second);
}

Result<ui::Bitmap> topUpQRCode(std::string_view address) {
  // Checks the form first, so only a 42-character "0x" address reaches the generator.
  if (address.size() != 42 || address.substr(0, 2) != "0x" || !hexDigits(address.substr(2))) {
    return qv::New("invalid deposit address");
  }
  std::string text(address);
  unsigned char* raw = nullptr;
  size_t len = 0;
  int ok = ql_topup_qr_png(text.c_str(), &raw, &len);
  // The buffer is owned before ok is checked, so it is freed on every return path, including the
  // failing ones.
  std::unique_ptr<unsigned char, decltype(&std::free)> png(raw, &std::free);
  if (ok == 0) return qv::New("QR generation failed");
  if (!png || len == 0 || len > maxQRImageBytes) return qv::New("invalid QR image");
  std::string bytes(reinterpret_cast<const char*>(png.get()), len);
  // The PNG bytes are copied into a string for the decoder; the malloc buffer is freed when the
  // function returns.
  return ui::DecodePNG(bytes);
}

}  // namespace qv::desktop
