/*
 * Makes spoken test audio by running espeak-ng and then sox through a shell, and reads 16-bit mono
 * PCM WAV files back as floats. SpeakToSamples chains SpeakToWav with ReadWav16kMono, which wraps
 * the general RIFF chunk reader and adds the 16 kHz check.
 */
#include "internal/testing/spoken_audio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "internal/testing/command.h"

namespace qv::testing {
// Both lookups must succeed for the shell to exit with 0.
bool SpeechToolsAvailable() {
  CommandResult r = RunCommand("command -v espeak-ng && command -v sox");
  return r.Exited() && r.ExitCode() == 0;
}

Result<SpokenFiles> SpeakToWav(const std::string& dir, std::string_view text, std::string_view name,
                               const SpeakOptions& options) {
  SpokenFiles files{dir + "/" + std::string(name) + ".raw.wav",
                    dir + "/" + std::string(name) + ".wav"};
  std::string espeak = "espeak-ng";
  if (!options.voice.empty()) espeak += " -v " + ShellQuote(options.voice);
  // Every value reaching the shell is quoted, so text with spaces or quotes is spoken as written.
  if (Error err = RunChecked(espeak + " -w " + ShellQuote(files.raw) + " " + ShellQuote(text))) {
    return err;
  }
  // sox's -D switch turns dithering off, so padded silence stays exact zeros.
  std::string sox = options.dither ? "sox " : "sox -D ";
  sox += ShellQuote(files.raw) + " -r 16000 -c 1 -t wavpcm -e signed-integer -b 16 " +
         ShellQuote(files.wav);
  // The pad effect takes seconds; e.g. padBefore 0.5 and padAfter 1 append " pad 0.5 1" to the
  // command.
  if (options.padBefore > 0 || options.padAfter > 0) {
    sox += " pad " + std::to_string(options.padBefore) + " " + std::to_string(options.padAfter);
  }
  if (Error err = RunChecked(sox)) return err;
  return files;
}

Result<std::vector<float>> SpeakToSamples(const std::string& dir, std::string_view text,
                                          std::string_view name, const SpeakOptions& options) {
  Result<SpokenFiles> files = SpeakToWav(dir, text, name, options);
  if (!files) return files.error();
  return ReadWav16kMono(files->wav);
}

Result<WavSamples> ReadWavMono16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return New("cannot open " + path);
  const std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return New(path + " is not a WAV file");
  }
  auto u16 = [&](std::size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  auto u32 = [&](std::size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  int rate = 0;
  // Walks RIFF chunks: a 4-byte id and a 4-byte size, then the body, starting after the 12-byte
  // file header.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.data() + at, 4);
    const std::size_t body = at + 8;
    // The size is clamped to what the file holds, so an overstated or truncated chunk reads only
    // the bytes present.
    const std::size_t size = std::min<std::size_t>(u32(at + 4), b.size() - body);
    if (id == "fmt " && size >= 16) {
      // Requires format tag 1 (PCM), one channel, and 16 bits per sample at offset 14.
      const bool pcm16mono = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
      if (!pcm16mono) return New(path + " is not 16-bit mono PCM");
      rate = static_cast<int>(u32(body + 4));
    } else if (id == "data" && rate > 0) {
      WavSamples out{rate, std::vector<float>(size / 2)};
      for (std::size_t i = 0; i < out.samples.size(); ++i) {
        // Dividing by 32768 maps -32768 to -1.0 and 32767 to just below 1.
        out.samples[i] = static_cast<float>(static_cast<int16_t>(u16(body + 2 * i))) / 32768.0f;
      }
      return out;
    }
    // Chunk bodies are padded to an even length, so a 5-byte body is followed by one pad byte.
    at = body + size + (size & 1);
  }
  return New(path + " has no sound data");
}

Result<std::vector<float>> ReadWav16kMono(const std::string& path) {
  Result<WavSamples> wav = ReadWavMono16(path);
  if (!wav) return wav.error();
  if (wav->rate != 16000) {
    return New(path + " is at " + std::to_string(wav->rate) + " Hz, not 16000");
  }
  return std::move(wav->samples);
}

}  // namespace qv::testing
