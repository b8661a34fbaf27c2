#pragma once
// Records of the user's account on the maker's cloud service that the desktop and start-up see:
// the signed-in session, the balance and a top-up order, and the stablecoins a top-up accepts.
// Plain values; `SupportedTopUpTokens` is a pure function safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace qv::account {

// A signed-in session. An empty Token means none. Token is the bearer token of every request
// made for the account; it is a secret and never goes into a log line or an error text.
struct Session {
  std::string Token;
  std::string Email;
};

// The account's balance as the pages show it.
struct Balance {
  int64_t MicroUSD = 0;  // millionths of a US dollar
  bool Known = false;    // the service reported a value
  bool Loading = false;  // a request is running
  bool Stale = false;    // the last request failed; MicroUSD is the older value
  std::string Err;       // the error code of that failure
};

// A deposit order the service opened for a top-up.
struct TopUpOrder {
  std::string ID;
  std::string Chain;    // "arb", "bsc" or "base"
  std::string Address;  // deposit address, "0x" and 40 hexadecimal digits
  int64_t AmountCents = 0;
  Time ExpiresAt{};  // UTC
};

// A stablecoin accepted for a deposit: its symbol and its contract address on the chain.
struct TopUpToken {
  std::string Symbol;
  std::string Contract;
};

// The stablecoins accepted on `chain` ("arb", "bsc" or "base", compared exactly), in the order
// the top-up dialog lists them; empty for any other text.
std::vector<TopUpToken> SupportedTopUpTokens(std::string_view chain);

}  // namespace qv::account
