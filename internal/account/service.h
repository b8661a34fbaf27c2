#pragma once
// Service: the user's account on the maker's cloud service as the program holds it.
//
// It keeps the session (the bearer token every request to the maker's services carries, and the
// account's e-mail), signs in by an e-mailed code or through the browser, adopts and verifies a
// session stored in the key store, signs out, ends the session when any of the maker's services
// refuses the token, keeps the balance fresh on request, and runs the top-up panel. The pages
// only call methods that return at once and read one snapshot (`Status`, `TopUpStatus`); every
// network step runs as a task, and its answer is applied only while the counters it noted when
// it began (session epoch, sign-in step, balance request, panel generation) still hold, so a
// late answer never overwrites a newer state.
//
// The session token is a secret: it lives in memory and in the key store only, and no log line,
// status or error text carries it.
//
// Threads: methods from any thread; tasks on the `Run` runner's threads (a thread per task by
// default), the browser sign-in's callback server on threads of its own. Locks: `credentialMu`
// before `mu`. `credentialMu` serialises every change that must agree between memory and the
// key store (adoption, sign-out, invalidation, the end of verification, `Close`); key-store
// writes and deletes happen under it. `mu` guards every other field. `OnSession` is never called
// with a lock held; contexts are cancelled under `mu`, listeners closed after it is released.
// `Close` waits for every task, so none touches the service afterwards.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/account/account.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"

namespace qv::net {
class Client;
}
namespace qv::settings {
class KeyStore;
}

namespace qv {
class TaskThreads;
}

namespace qv::account {

class authClient;
struct googleWait;

inline constinit const Sentinel ErrNoSession{"account: no session"};
inline constinit const Sentinel errCorruptSession{"account: the stored session is not usable"};
inline constinit const Sentinel ErrClosed{"account: closed"};
inline constinit const Sentinel ErrSignInWaiting{"account: sign-in already waiting"};

// The session states the pages show.
using State = std::string;
inline constexpr char StateSignedOut[] = "signed_out";
inline constexpr char StateVerifying[] = "verifying";           // a code is being requested
inline constexpr char StateCodeSent[] = "code_sent";            // waiting for the user's code
inline constexpr char StateVerifyingCode[] = "verifying_code";  // the code is being checked
inline constexpr char StateGoogleWaiting[] = "google_waiting";  // the browser has not come back
inline constexpr char StateSignedIn[] = "signed_in";
inline constexpr char StateUnverified[] = "unverified";  // a stored session not yet confirmed
inline constexpr char StateExpired[] = "expired";        // refused by the service
inline constexpr char StateError[] = "error";            // the last sign-in step failed

// How long the user waits before another e-mailed code may be requested.
inline constexpr Duration resendDelay = seconds(60);
// How long a browser sign-in waits when the options give no time.
inline constexpr Duration defaultGoogleTimeout = seconds(300);
// Top-up order polling.
inline constexpr Duration pollEvery = seconds(5);
inline constexpr Duration pollDeadline = seconds(600);
inline constexpr Duration balanceEvery = seconds(30);

struct Status {
  account::Balance Balance;
  account::State State = StateSignedOut;
  std::string Email;
  std::string Err;       // the error code; empty unless State is "error"
  Duration ResendIn{0};  // until another code may be requested, whole seconds; 0 when it may
};

// The top-up panel.
struct TopUpStatus {
  bool Open = false;
  // "" closed, "amount", "creating", "waiting", "confirmed", "expired", "error", "timeout".
  std::string State;
  TopUpOrder Order;
  int64_t CreditedMicroUSD = 0;
  bool CreditedKnown = false;
  std::string Err;  // the failure's code when State is "error"
};

// A listening socket for the browser sign-in's callback.
class Listener {
 public:
  virtual ~Listener() = default;
  // The address it listens on, "127.0.0.1:<port>".
  virtual std::string Addr() const = 0;
  // The next connection's socket, owned by the caller; an error once Close was called.
  virtual Result<int> Accept() = 0;
  // Stops listening and wakes a blocked Accept. Any thread; more than once is fine.
  virtual void Close() = 0;
};

// Opens a listener for (network, address); the service asks for ("tcp", "127.0.0.1:0").
using ListenFunc =
    std::function<Result<std::unique_ptr<Listener>>(const std::string&, const std::string&)>;

// The system's TCP listener: "tcp" or "tcp4" on a numeric IPv4 address and port (0: one the
// system picks).
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& network, const std::string& address);

// Starts one task; tasks may run at the same time, on any thread.
using Runner = std::function<void(std::function<void()>)>;

struct Options {
  std::string BaseURL;  // the maker's service; empty: the built-in address
  // Holds the stored session; null: a store in memory.
  std::shared_ptr<settings::KeyStore> Store;
  // Every request goes through it; null: one with a 10 s limit that follows no redirect.
  std::shared_ptr<net::Client> Client;
  std::string GoogleClientID;               // empty: the built-in identifier
  std::string GoogleAuthEndpoint;           // Google's OAuth origin; empty: the built-in one
  Duration GoogleTimeout{0};                // 0 or less: 300 s
  Clock* clock = nullptr;                   // null: the real clock
  ListenFunc Listen;                        // null: ListenTCP
  Runner Run;                               // null: a thread per task, joined by Close
  std::function<std::string()> GoogleDone;  // the browser's completion text; may be absent
  std::function<std::string()> DeviceID;    // the per-installation identifier; may be absent
  std::function<void()> OnSession;          // a token was first held, replaced or dropped
};

class Service {
 public:
  ~Service();  // closes the service
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  account::Status Status();
  // The held session token; empty when none.
  std::string Token();

  // Adopt the stored session (as "unverified"), and check it with the service; each once.
  void Load();
  void EnsureVerified();

  void SendCode(const std::string& email);
  void LoginWithCode(const std::string& email, const std::string& code);
  // Starts a browser sign-in: the address to open in the browser.
  Result<std::string> BeginGoogle();
  // Abandons a running sign-in step, the browser's included.
  void Cancel();

  void SignOut();
  // The maker's service refused the token: the session ends as "expired".
  void Expire();
  // `Expire` for callers that must not wait or hold locks the service might meet (a hook run
  // under another component's lock): notes the held session now and ends it on a task.
  void ExpireLater();
  void AcknowledgeExpired();
  // Refreshes the balance of the main view.
  void RefreshBalance();

  // The top-up panel.
  account::TopUpStatus TopUpStatus();
  void OpenTopUp();
  void CloseTopUp();
  void CreateTopUp(int64_t cents, const std::string& chain);
  void RetryTopUp();
  void RefreshTopUpBalance();

  // Cancels every request and waits for every task. State, e-mail and session stay as they
  // were.
  void Close();

 private:
  friend std::unique_ptr<Service> New(const Context& parent, Options opts);
  friend class ServicePeer;  // tests
  Service() = default;

  struct balanceRequest {
    CancelFunc cancel;  // null when the slot is empty
    uint64_t seq = 0;
  };

  void run(std::function<void()> f);
  // Sets the shown state, e-mail and error code (the rest cleared).
  void setStatusLocked(const std::string& state, std::string email, std::string err = "");
  void sessionChanged();
  bool adoptSession(const Session& s, uint64_t epoch, uint64_t op);
  bool expireIfCurrent(const std::string& token, uint64_t epoch);
  bool invalidateIfCurrent(const std::string& token, uint64_t epoch, const std::string& state);
  void resetBalanceLocked();
  // Slot 0 refreshes under the service context; slot 1 under the panel of generation
  // `panelGen`, and only while that panel is open.
  void refreshBalance(size_t slot, uint64_t panelGen);
  void verify(uint64_t epoch);
  std::shared_ptr<googleWait> takeGoogleLocked();
  static void endGoogle(const std::shared_ptr<googleWait>& w);

  void waitGoogle(std::shared_ptr<googleWait> w);
  void settleGoogle(const std::shared_ptr<googleWait>& w, const std::string& code,
                    const Result<Session>* session);
  std::string googleDone() const;

  void closeTopUpLocked();
  bool currentTopUpLocked(uint64_t epoch, uint64_t gen) const;
  void startTopUpPoll(uint64_t epoch, uint64_t gen);
  void waitTopUp(const Context& ctx, const std::string& token, uint64_t epoch, uint64_t gen,
                 const std::string& id);
  void finishTopUp(uint64_t epoch, uint64_t gen, const std::string& state, const std::string& code);

  // The stored session.
  Result<Session> loadStored();
  Error saveStored(const Session& s);
  Error clearStored();

  std::mutex mu;
  std::mutex credentialMu;  // taken before mu

  account::Balance balance;                       // guarded by mu
  uint64_t balanceSeq = 0;                        // guarded by mu
  uint64_t sessionEpoch = 0;                      // guarded by mu
  uint64_t authSeq = 0;                           // guarded by mu
  std::array<balanceRequest, 2> balanceRequests;  // guarded by mu; 0 main view, 1 top-up
  account::TopUpStatus topup;                     // guarded by mu
  Context topupCtx;                               // guarded by mu
  CancelFunc topupCancel;                         // guarded by mu
  CancelFunc pollCancel;                          // guarded by mu
  uint64_t topupSeq = 0;                          // guarded by mu

  // Never change after New.
  Options opts;
  Clock* clock = nullptr;
  std::unique_ptr<authClient> api;
  std::shared_ptr<settings::KeyStore> store;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<TaskThreads> threads;  // the default runner's; null with an injected one

  WaitGroup wg;
  account::Status status;              // guarded by mu; its Balance stays empty
  Session session;                     // guarded by mu; empty token: none
  std::shared_ptr<googleWait> google;  // guarded by mu
  Time resendAt{};                     // guarded by mu; zero: any time
  bool verified = false;               // guarded by mu
  bool loaded = false;                 // guarded by mu
  bool closed = false;                 // guarded by mu
};

// A service in state "signed_out"; nothing is read or sent yet.
std::unique_ptr<Service> New(const Context& parent, Options opts);

// The browser sign-in address: Google's authorization endpoint with the query in alphabetical
// order (client_id, redirect_uri, response_type, scope, state).
std::string googleAuthURL(const std::string& endpoint, const std::string& clientID,
                          const std::string& redirect, const std::string& state);
// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> randomState();

}  // namespace qv::account
