#pragma once
// The speech catalog: every speech service the program supports. Recognition providers, voice
// providers, the voices a provider offers without asking its service, the default voice per
// provider and language, and the vendors behind the providers with the credential fields they
// need and the regions they serve.
//
// The tables are filled once at start and never change, so every function may be called from
// any thread. Lookups return copies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::speech::catalog {

struct ASRProvider {
  std::string ID;
  std::string Vendor;  // empty for the on-device recogniser
  std::string Model;
};

struct TTSProvider {
  std::string ID;
  std::string Vendor;  // empty for the on-device voice
  std::string Model;
  // "builtin": the voices are in the voice table; "fetch": the service lists them.
  std::string VoiceList;
};

struct CredentialField {
  std::string Key;      // field name in the credential store
  bool Secret = false;  // a secret rather than a plain identifier
};

struct Region {
  std::string ID;        // "cn" (mainland China) or "intl"
  std::string BaseURL;   // the region's service address
  std::string VoiceURL;  // the region's address for voices; empty when voices use BaseURL
};

struct Vendor {
  std::string ID;
  std::string KeyURL;  // where a key is obtained; empty for the program's own service
  std::vector<CredentialField> Fields;
  std::vector<Region> Regions;  // the first is the default
  bool AccountKey = false;      // reached with the account's session instead of a typed key

  // The chosen region's BaseURL; empty for a vendor without regions.
  std::string BaseURL(std::string_view region) const;
  // The chosen region's VoiceURL, or its BaseURL when it has none; empty without regions.
  std::string VoiceBaseURL(std::string_view region) const;
  // The region with that id; an unknown or empty id chooses the first region.
  std::optional<Region> chosenRegion(std::string_view region) const;
};

struct Voice {
  std::string Provider;
  std::string ID;
  std::string Name;
  std::string Lang;  // "zh", "en" or "both"
};

std::vector<ASRProvider> ASRProviders();
std::vector<TTSProvider> TTSProviders();
// The built-in voices of a provider, in table order; empty for providers without any.
std::vector<Voice> Voices(std::string_view provider);

// The first row with that ID.
std::optional<ASRProvider> LookupASR(std::string_view id);
std::optional<TTSProvider> LookupTTS(std::string_view id);
std::optional<Vendor> LookupVendor(std::string_view id);
std::optional<Voice> LookupVoice(std::string_view provider, std::string_view id);

// The default voice of a provider for "zh" or "en"; empty when there is none.
std::string DefaultVoice(std::string_view provider, std::string_view language);
// `id` itself when it is not blank after trimming white space (returned unchanged, spaces and
// all), else the provider's default voice for the language.
std::string ResolveVoice(std::string_view provider, std::string_view language, std::string_view id);

}  // namespace qv::speech::catalog
