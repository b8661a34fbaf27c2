// The built-in example extensions that every assembly of the runtime writes into the extensions
// folder when they are missing. They carry no approval, so the user sees them as needing it.

#include <sys/stat.h>

#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/extension/registry.h"

namespace qv::extension {
namespace {

// The id names the folder; each manifest below also carries its own "id", and for every entry here
// it is the same string.
struct example {
  std::string_view id;
  std::string_view manifest;
  std::string_view script;
};

// Written as extension.json. It holds the argument schema that extension_describe shows, a timeout
// in seconds and the hosts listed under network. Only city is required, and additionalProperties
// false rejects any other key.
constexpr std::string_view weatherManifest = R"json({
  "id": "weather",
  "name": "Weather",
  "description": "Looks up the current temperature, sky and wind for a city.",
  "parameters": {
    "type": "object",
    "properties": {
      "city": {"type": "string", "description": "the city, in any language"},
      "language": {"type": "string", "description": "language code for place names, such as zh or en"}
    },
    "required": ["city"],
    "additionalProperties": false
  },
  "timeoutSeconds": 10,
  "network": ["geocoding-api.open-meteo.com", "api.open-meteo.com"]
}
)json";

// Written as extension.js. run(args) makes two GET requests in turn: the place search, then the
// forecast for the first place found. Every failure is answered with found false and a reason
// instead of a throw. For {city: "Paris"}, language falls back to "zh" and query() builds
// count=1&name=Paris&language=zh, encoding each value. A weather code missing from the table maps
// to "unknown".
constexpr std::string_view weatherScript =
    R"js(// Current conditions for a city from Open-Meteo: the place search finds the city, the forecast
// service reports the weather there now.

const SKY = {
  0: "clear sky", 1: "mainly clear", 2: "partly cloudy", 3: "overcast",
  45: "fog", 48: "depositing rime fog",
  51: "light drizzle", 53: "moderate drizzle", 55: "dense drizzle",
  56: "light freezing drizzle", 57: "dense freezing drizzle",
  61: "slight rain", 63: "moderate rain", 65: "heavy rain",
  66: "light freezing rain", 67: "heavy freezing rain",
  71: "slight snowfall", 73: "moderate snowfall", 75: "heavy snowfall", 77: "snow grains",
  80: "slight rain showers", 81: "moderate rain showers", 82: "violent rain showers",
  85: "slight snow showers", 86: "heavy snow showers",
  95: "thunderstorm", 96: "thunderstorm with slight hail", 99: "thunderstorm with heavy hail",
};

function query(params) {
  return Object.keys(params).map((k) => k + "=" + encodeURIComponent(params[k])).join("&");
}

function run(args) {
  const language = args.language || "zh";
  const geo = http.get("https://geocoding-api.open-meteo.com/v1/search?" +
      query({count: 1, name: args.city, language: language}));
  if (geo.status !== 200) {
    return {found: false, city: args.city, language: language,
            reason: "the place search failed", status: geo.status};
  }
  const places = JSON.parse(geo.body).results || [];
  if (places.length === 0) {
    return {found: false, city: args.city, language: language, reason: "no place matched"};
  }
  const place = places[0];
  const forecast = http.get("https://api.open-meteo.com/v1/forecast?" + query({
    current: "temperature_2m,weather_code,wind_speed_10m",
    timezone: "auto",
    latitude: place.latitude,
    longitude: place.longitude,
  }));
  if (forecast.status !== 200) {
    return {found: false, city: place.name, language: language,
            reason: "the forecast request failed", status: forecast.status};
  }
  const data = JSON.parse(forecast.body);
  const now = data.current || {};
  return {
    found: true,
    city: place.name,
    country: place.country || "",
    temperatureC: now.temperature_2m,
    sky: SKY[now.weather_code] || "unknown",
    windKph: now.wind_speed_10m,
    observedAt: now.time,
    timezone: data.timezone,
  };
}
)js";

// No field is required, because the script fills in amount 1, from USD and to CNY when they are
// left out.
constexpr std::string_view currencyManifest = R"json({
  "id": "currency",
  "name": "Currency",
  "description": "Converts an amount between two currencies at the European Central Bank's latest reference rate.",
  "parameters": {
    "type": "object",
    "properties": {
      "amount": {"type": "number", "description": "the amount to convert (1 when left out)"},
      "from": {"type": "string", "description": "three-letter code of the currency to convert from (USD when left out)"},
      "to": {"type": "string", "description": "three-letter code of the currency to convert to (CNY when left out)"}
    },
    "additionalProperties": false
  },
  "timeoutSeconds": 8,
  "network": ["api.frankfurter.app"]
}
)json";

// When both codes match after upper-casing, the script answers with rate 1 and today's UTC date
// without any request. Otherwise result is amount times rate rounded to cents by round2. For
// example, 10 at rate 7.2456 gives 72.456, Math.round(7245.6) is 7246, so the result is 72.46. A
// missing or non-numeric rate for the target code gives converted false.
constexpr std::string_view currencyScript =
    R"js(// Converts an amount at the latest reference rate of the European Central Bank, as the
// Frankfurter service publishes it.

function round2(x) {
  return Math.round(x * 100) / 100;
}

function run(args) {
  const amount = args.amount === undefined ? 1 : args.amount;
  const from = (args.from || "USD").toUpperCase();
  const to = (args.to || "CNY").toUpperCase();
  if (from === to) {
    return {converted: true, amount: amount, from: from, to: to, rate: 1, result: round2(amount),
            rateDate: new Date().toISOString().slice(0, 10)};
  }
  const res = http.get("https://api.frankfurter.app/latest?from=" + encodeURIComponent(from) +
      "&to=" + encodeURIComponent(to));
  if (res.status !== 200) {
    return {converted: false, amount: amount, from: from, to: to,
            reason: "the rate service gave no rate", status: res.status};
  }
  const data = JSON.parse(res.body);
  const rate = data.rates ? data.rates[to] : undefined;
  if (typeof rate !== "number") {
    return {converted: false, amount: amount, from: from, to: to, reason: "no rate for this pair"};
  }
  return {converted: true, amount: amount, from: from, to: to, rate: rate,
          result: round2(amount * rate), rateDate: data.date};
}
)js";

// country is required. year is an integer that the script fills with the current UTC year when it
// is left out.
constexpr std::string_view holidaysManifest = R"json({
  "id": "holidays",
  "name": "Public holidays",
  "description": "Lists the public holidays of a country in a year.",
  "parameters": {
    "type": "object",
    "properties": {
      "country": {"type": "string", "description": "two-letter country code, such as CN or DE"},
      "year": {"type": "integer", "description": "the year (the current one when left out)"
}
}
, "required" : ["country"], "additionalProperties" : false
}
, "timeoutSeconds" : 8, "network" : ["date.nager.at"]
}
)json";

// The country is upper-cased, so "de" and "DE" ask for the same list. A non-200 status, or a body
// that is empty or not an array, gives found false. Each holiday keeps only its date and its local
// name, falling back to name when localName is empty or absent.
constexpr std::string_view holidaysScript =
    R"js(// The public holidays of a country in a year, from the Nager.Date service.

function run(args) {
  const country = String(args.country).toUpperCase();
  const year = args.year === undefined ? new Date().getUTCFullYear() : args.year;
  const res = http.get("https://date.nager.at/api/v3/PublicHolidays/" + year + "/" +
      encodeURIComponent(country));
  if (res.status !== 200) {
    return {found: false, country: country, year: year,
            reason: "the holiday service has no list for this country and year", status: res.status};
  }
  const list = JSON.parse(res.body);
  if (!Array.isArray(list) || list.length === 0) {
    return {found: false, country: country, year: year, reason: "no holidays are listed"};
  }
  const holidays = list.map((h) => ({date: h.date, name: h.localName || h.name}));
  return {found: true, country: country, year: year, count: holidays.length, holidays: holidays};
}
)js";

// Examples are seeded in this order, and an error at one entry returns before any later entry is
// looked at.
constexpr example examples[] = {
    {"weather", weatherManifest, weatherScript},
    {"currency", currencyManifest, currencyScript},
    {"holidays", holidaysManifest, holidaysScript},
};

}  // namespace

// Creates dir if needed, then writes each example whose folder is absent. Returns nullptr when
// every step succeeded, or else the first error, wrapped with the extension: seed prefix.
Error SeedExamples(const std::string& dir) {
  if (Error err = EnsureDir(dir, 0700)) return Errorf("extension: seed: %w", err);
  for (const example& ex : examples) {
    const std::string folder = dir + "/" + std::string(ex.id);
    struct stat st {};
    // Any existing entry at this path counts as present, whatever its type, because lstat does not
    // follow symlinks. Such a folder is left untouched even when one of its two files is missing,
    // so the user's changes inside it survive.
    if (lstat(folder.c_str(), &st) == 0) continue;
    // Folders and files get owner-only modes, 0700 and 0600.
    if (Error err = EnsureDir(folder, 0700)) return Errorf("extension: seed: %w", err);
    // The manifest is written before the script. If the script write fails, the folder remains
    // with only extension.json, and the check above skips it on later runs.
    if (Error err = WriteFileAtomic(folder + "/extension.json", ex.manifest, 0600)) {
      return Errorf("extension: seed: %w", err);
    }
    if (Error err = WriteFileAtomic(folder + "/extension.js", ex.script, 0600)) {
      return Errorf("extension: seed: %w", err);
    }
  }
  return nullptr;
}

}  // namespace qv::extension
