#include "cmd/quenlith-voice/run.h"

#include <string>
#include <vector>

#include "cmd/quenlith-voice/command_line.h"
#include "cmd/quenlith-voice/startup_audio.h"
#include "cmd/quenlith-voice/startup_bundle.h"
#include "cmd/quenlith-voice/startup_config.h"
#include "cmd/quenlith-voice/startup_secrets.h"
#include "internal/appdata/paths.h"
#include "internal/settings/config.h"
#include "internal/settings/keystore.h"

namespace qv::cmd {

Error run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<CommandLine> cl = ParseCommandLine(args);
  if (!cl) return cl.error();

  Result<std::string> exe = OwnExecutable(argc > 0 ? argv[0] : "");
  if (!exe) return exe.error();

  // Model folders. Their errors are kept for the model-root notice; they never stop start-up.
  [[maybe_unused]] Result<std::string> root = modelRoot(*exe, cl->models);
  [[maybe_unused]] Result<std::string> source = modelSourceDir(*exe, cl->models);
  [[maybe_unused]] Error rootErr = root.error();

  // Data folders.
  if (Error err = appdata::EnsureDirs()) return err;

  // Configuration. A missing or invalid file runs with the defaults; the load error is kept.
  Result<std::string> configPath = appdata::Config();
  if (!configPath) return configPath.error();
  Result<settings::Config> loaded = settings::Load(*configPath);
  const Error loadErr = loaded.error();
  Result<settings::Config> cfg = startupConfig(loadErr, loaded ? *loaded : settings::Config{});
  if (!cfg) return cfg.error();

  // Credential vault over the keychain (the Secret Service, or memory for this run without
  // one), then the credential store over its "credentials" entry.
  (void)settings::InstallKeychain();
  std::shared_ptr<settings::Vault> vault =
      startupVault(settings::NewKeychain, loadErr, cfg->Endpoint);
  [[maybe_unused]] std::unique_ptr<settings::CredentialStore> credentials =
      startupCredentialStore(vault);

  // Audio device: the program's one duplex device, built idle; the first session or cue starts
  // it, and it closes when start-up's owner lets it go.
  [[maybe_unused]] std::unique_ptr<audio::duplexDevice> audioDevice = startupAudioDevice();

  return nullptr;
}

}  // namespace qv::cmd
