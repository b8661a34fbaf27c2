#include "cmd/quenlith-voice/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/command_line.h"
#include "cmd/quenlith-voice/startup_account.h"
#include "cmd/quenlith-voice/startup_audio.h"
#include "cmd/quenlith-voice/startup_bundle.h"
#include "cmd/quenlith-voice/startup_config.h"
#include "cmd/quenlith-voice/startup_files.h"
#include "cmd/quenlith-voice/startup_history.h"
#include "cmd/quenlith-voice/startup_locale.h"
#include "cmd/quenlith-voice/startup_models.h"
#include "cmd/quenlith-voice/startup_secrets.h"
#include "cmd/quenlith-voice/startup_updates.h"
#include "cmd/quenlith-voice/startup_usage.h"
#include "internal/appdata/paths.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"
#include "internal/settings/keystore.h"
#include "internal/telemetry/telemetry.h"

namespace qv::cmd {

Error run(int argc, char** argv) {
  // Before anything writes: a file-size limit makes writes fail, not the process.
  ignoreFileSizeSignal();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<CommandLine> cl = ParseCommandLine(args);
  if (!cl) return cl.error();

  Result<std::string> exe = OwnExecutable(argc > 0 ? argv[0] : "");
  if (!exe) return exe.error();

  // Model folders. Their errors are kept for the model-root notice; they never stop start-up.
  Result<std::string> root = modelRoot(*exe, cl->models);
  Result<std::string> source = modelSourceDir(*exe, cl->models);

  // Data folders, without the temporaries of saves that a killed run left behind.
  if (Error err = appdata::EnsureDirs()) return err;
  if (Error err = sweepStaleTemporaries(std::chrono::system_clock::now())) {
    std::fprintf(stderr, "temporary files: %s\n", err.Text().c_str());
  }

  // Usage ledger, before anything that could spend; closed last.
  std::shared_ptr<usage::Store> ledger = startupLedger(appdata::Usage(), std::cerr);

  // Dictation history, swept of orphan recordings before anything can dictate.
  [[maybe_unused]] std::unique_ptr<dictation::history::Store> history =
      startupHistory(appdata::DictationHistory(), appdata::Dictation(), std::cerr);

  // Configuration. A missing or invalid file runs with the defaults; the load error is kept.
  Result<std::string> configPath = appdata::Config();
  if (!configPath) return configPath.error();
  Result<settings::Config> loaded = settings::Load(*configPath);
  const Error loadErr = loaded.error();
  Result<settings::Config> cfg = startupConfig(loadErr, loaded ? *loaded : settings::Config{});
  if (!cfg) return cfg.error();
  if (history) applyHistorySettings(*history, *cfg, RealClock().Now(), std::cerr);

  // Language: the setting, else the system's preferred locale; every later text comes from
  // this holder.
  i18n::Current messages = i18n::NewCurrent(
      i18n::Resolve(cfg->Language, systemLocale([](const char* n) { return std::getenv(n); })));
  const i18n::Messages text = messages.Get();
  const ConfigNoticeTexts configTexts{std::string(text.Notice.ConfigFileInvalid),
                                      std::string(text.Notice.WorkspaceFailed)};

  // Default workspace on a first run.
  auto [config, workspaceNotice] = startupWorkspace(loadErr, *cfg, configTexts);

  // Audio device: the program's one duplex device, built idle; the first session or cue starts
  // it. The cue service plays over it; a service that cannot start closes the device and ends
  // start-up. Both close at shutdown (closeAudio below).
  std::unique_ptr<audio::duplexDevice> audioDevice = startupAudioDevice();
  Result<std::unique_ptr<speech::Notifications>> cues = startupCues(*audioDevice, config.CueMuted);
  if (!cues) return cues.error();

  // Model packs: the installer over the model folders, or the reason they are unusable.
  [[maybe_unused]] ModelPacks models =
      startupModels(root, source,
                    ModelNoticeTexts{std::string(text.Notice.ModelRootInvalid),
                                     std::string(text.Notice.ModelDirUnwritable)});

  // Local clean-up model: a manager over the llama.cpp libraries and the cleanup pack's file;
  // nothing loads before the first clean-up. Its error handler marks the local model broken in
  // the desktop shell's settings, which is not part of this program yet, so it has none.
  std::unique_ptr<localmodel::Manager> local =
      startupLocalModel(models.rootErr, root, llamaLibDir(), nullptr);

  // Telemetry (its switch read as the configuration loaded) and the updater, whose settled
  // checks it reports; the first check runs 20 s after start.
  std::shared_ptr<telemetry::Client> usageTelemetry =
      startupTelemetry([on = config.TelemetryEnabled()] { return on; });
  Result<std::shared_ptr<release::Updater>> updater =
      startUpdates(Context(), *exe, usageTelemetry.get());
  if (!updater) return updater.error();

  // Credential vault over the keychain (the Secret Service, or memory for this run without
  // one), then the credential store over its "credentials" entry.
  (void)settings::InstallKeychain();
  std::shared_ptr<settings::Vault> vault =
      startupVault(settings::NewKeychain, loadErr, config.Endpoint);
  [[maybe_unused]] std::unique_ptr<settings::CredentialStore> credentials =
      startupCredentialStore(vault);

  // The account on the maker's service, its session in the vault's "account" entry (loaded at
  // once when the configured model provider is reached with it), and the feedback board over it.
  auto deviceID = [] {
    Result<std::string> id = telemetry::persistedDeviceID();
    return id ? *id : std::string();
  };
  std::shared_ptr<account::Service> account =
      newAccount(messages, vault, nullptr, deviceID, QV_SERVICE_URL);
  if (!loadErr) loadAccountAtStartup(*account, config);
  std::shared_ptr<feedback::Board> board = newFeedbackBoard(account, QV_VERSION, QV_SERVICE_URL);

  // Notices for the settings window: the configuration's, then a half-finished migration of
  // old keychain items.
  std::vector<std::string> notices = configNotices(loadErr, workspaceNotice, configTexts);
  if (vault && vault->LegacyProblem()) notices.emplace_back(text.Notice.VaultPartialMigration);
  // Installs of an earlier run that failed, each told once.
  if (Result<std::string> updates = appdata::Updates()) {
    for (std::string& n : installFailureNotices(
             *updates, InstallNoticeTexts{std::string(text.Settings.UpdateManualInstall),
                                          std::string(text.Settings.UpdateRollbackFailed),
                                          std::string(text.Settings.UpdateInstallFailed)})) {
      notices.push_back(std::move(n));
    }
  }

  // Shutdown.
  if (local) (void)local->Close();
  board->Close();
  account->Close();
  (*updater)->Close();
  usageTelemetry->Close();
  Error audioErr = closeAudio(nullptr, cues->get(), audioDevice.get());
  if (Error err = ledger->Close()) std::fprintf(stderr, "usage ledger: %s\n", err.Text().c_str());
  return audioErr;
}

}  // namespace qv::cmd
