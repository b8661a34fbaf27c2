/*
 * Joins three threads around one lock-free ring. A writer queues playback audio under tokens with
 * va_write, va_seal and va_cancel. The audio callback va_io plays it, silences cancelled audio and
 * records which output frames each token filled. A reader drains each callback's capture, render
 * and spans with va_read. Apart from va_duplex_begin, each published index is stored by one side
 * only. Playback space is freed only as whole data commands finish, and begin must win the active
 * flag from the callback before it resets anything.
 */
#include "internal/audio/stream/ring.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv::audio {
namespace {

// With 64 commands unread by the callback, va_write returns 0 and va_seal returns VA_ERR_FULL.
constexpr uint32_t commandSlots = 64;
// Cancels are recorded round-robin, so the table holds only the latest 256 cancelled tokens for
// refusal and muting.
constexpr uint32_t cancelSlots = 256;
constexpr uint32_t copyPiece = 64;  // frames copied between two looks at the cancel table
// A cancel stamp keeps 48 bits of the token's start position; its upper 16 bits hold the cancel
// sequence.
constexpr uint64_t startMask = (uint64_t{1} << 48) - 1;

enum tokenState : uint32_t { tokenNone = 0, tokenOpen = 1, tokenSealed = 2, tokenCancelled = 3 };
enum commandKind : uint32_t { commandData = 0, commandSeal = 1 };

// The callback-active flag doubles as a try-lock between va_io and va_duplex_begin: whoever
// claims it from idle owns the callback-private state, and the other side backs off without
// waiting (begin reports VA_ERR_STATE; a callback that lands inside a begin plays silence).
constexpr uint32_t activeIdle = 0;
constexpr uint32_t activeCallback = 1;
constexpr uint32_t activeBegin = 2;

struct cancelRecord {
  std::atomic<uint64_t> stamp;  // (cancel sequence << 48) | (token start & startMask)
  va_token token;               // read only by the writer
};

// One queued instruction for the callback: a data command names `frames` frames at playback
// `position`, and a seal carries only the token. cancelEpoch is the cancel sequence's low 16 bits
// when the command was queued, so muted() applies only cancels published after it.
struct command {
  va_token token;
  uint64_t position;
  uint32_t frames;
  uint32_t cancelEpoch;
  uint32_t kind;
};

// A packet passed from callback to reader; capture and render point into blocks carved out at
// creation.
struct slot {
  va_packet header;
  uint32_t spanCount;
  va_span spans[VA_MAX_SPANS];
  float* capture;
  float* render;
};

bool sameToken(const va_token& a, const va_token& b) {
  return a.generation == b.generation && a.id == b.id && a.serial == b.serial;
}

}  // namespace

struct va_duplex {
  // Configuration, fixed at creation.
  double rate;
  uint32_t inputChannels;
  uint32_t outputChannels;
  uint64_t capacity;  // frames of playback that may be queued
  uint64_t size;      // playback ring size, a power of two
  // size - 1, turning a position into a ring offset.
  uint64_t mask;

  // Writer-side token state.
  va_token current;
  uint32_t state;
  // playWrite when current was opened; a cancel stamps it as the first frame to mute.
  uint64_t tokenStart;
  uint64_t lastSerial;
  // Marks lastSerial as meaningful, so after a begin the first token is accepted whatever its
  // serial.
  uint32_t serialSeen;
  // Counts cancels since begin; its low 16 bits tag commands and stamps.
  uint64_t cancelSequence;

  cancelRecord cancels[cancelSlots];

  // Published indices; each has one writing side.
  alignas(64) std::atomic<uint64_t> playWrite;  // writer
  alignas(64) std::atomic<uint64_t> playRead;   // callback
  alignas(64) std::atomic<uint64_t> cmdWrite;   // writer
  alignas(64) std::atomic<uint64_t> cmdRead;    // callback
  alignas(64) std::atomic<uint64_t> pktWrite;   // callback
  alignas(64) std::atomic<uint64_t> pktRead;    // reader

  // Latched by the callback on a format mismatch; write and seal then return VA_ERR_FATAL.
  alignas(64) std::atomic<uint32_t> fatal;
  std::atomic<uint32_t> active;

  // Callback-private state.
  alignas(64) uint32_t pending;
  uint32_t hasCommand;
  command cur;
  uint64_t cbCmdRead;
  // Frames of cur already played; cbCmdRead is the callback's own copy of cmdRead.
  uint32_t consumed;
  // End position of the last fully played data command, published as playRead.
  uint64_t lastCompleted;
  // Running frame counts, stamped into each packet as input_first and output_first.
  uint64_t inputFrames;
  uint64_t outputFrames;

  slot slots[VA_MAX_IO_SLOTS];
  // Spans of the packet being built, copied into a slot only if one is free.
  va_span scratch[VA_MAX_SPANS];
  command commands[commandSlots];

  float* captureBlock;
  float* renderBlock;
  float* playback;
};

namespace {

// Whether the writer's cancel table refuses `t` (it was cancelled) or its serial is not new.
bool refused(const va_duplex* r, const va_token& t) {
  // Scans all 256 records. The serial test also refuses reuse: with 7 last opened, serials 7 and 5
  // are refused and 8 is accepted.
  for (const cancelRecord& c : r->cancels) {
    if (c.stamp.load(std::memory_order_relaxed) != 0 && sameToken(c.token, t)) return true;
  }
  return r->serialSeen != 0 && t.serial <= r->lastSerial;
}

void openToken(va_duplex* r, const va_token& t) {
  r->current = t;
  r->state = tokenOpen;
  // The token's first frame goes where the next write lands, so a cancel can mute from there on.
  r->tokenStart = r->playWrite.load(std::memory_order_relaxed);
  r->lastSerial = t.serial;
  r->serialSeen = 1;
}

uint64_t unreadCommands(const va_duplex* r) {
  // Free command slots are judged against the callback's published read count, acquired so a
  // vacated slot is no longer in use.
  return r->cmdWrite.load(std::memory_order_relaxed) - r->cmdRead.load(std::memory_order_acquire);
}

// Whether a cancel published after `c` was queued covers its audio.
bool muted(const va_duplex* r, const command& c) {
  for (const cancelRecord& rec : r->cancels) {
    uint64_t stamp = rec.stamp.load(std::memory_order_acquire);
    if (stamp == 0) continue;
    // Sequence distance modulo 65536; 1 to 32767 means the cancel came after the command was
    // queued. For example, with epoch 5 and cancel 6 starting at 1000, a command at 1200 is muted.
    // One queued after the cancel carries epoch 6, distance 0, and plays.
    uint32_t since = static_cast<uint32_t>((stamp >> 48) - c.cancelEpoch) & 0xffffu;
    if (since >= 1 && since <= 32767 && (stamp & startMask) <= c.position) return true;
  }
  return false;
}

// Span bookkeeping of one packet under construction (callback thread only).
struct spanBuilder {
  va_duplex* r;
  uint32_t count = 0;
  bool lost = false;
  bool open = false;
  va_span cur{};

  // Past VA_MAX_SPANS, spans are dropped and the packet is flagged as having lost spans.
  void emit(const va_span& s) {
    if (count < VA_MAX_SPANS) {
      r->scratch[count++] = s;
    } else {
      lost = true;
      r->pending |= VA_FLAG_SPANS_LOST;
    }
  }
  void close() {
    if (open) emit(cur);
    open = false;
  }
  // A seal directly after the token's own audible run marks that span; otherwise it stands as an
  // empty sealed span at frame m.
  void seal(const va_token& t, uint32_t m) {
    if (open && sameToken(cur.token, t)) {
      cur.sealed = 1;
      return;
    }
    close();
    emit(va_span{t, m, m, 1});
  }
  // The open span grows while the token stays the same; another token closes it and starts a new
  // one at from.
  void audible(const va_token& t, uint32_t from, uint32_t to) {
    if (!open || !sameToken(cur.token, t)) {
      close();
      cur = va_span{t, from, from, 0};
      open = true;
    }
    cur.to = to;
  }
};

void retireCommand(va_duplex* r) {
  r->hasCommand = 0;
  r->cbCmdRead++;
  // Release lets the writer reuse the slot once the callback is done with it.
  r->cmdRead.store(r->cbCmdRead, std::memory_order_release);
}

void silence(float* out, uint32_t frames, uint32_t channels) {
  std::memset(out, 0, sizeof(float) * frames * channels);
}

// Copies `frames` frames starting at playback position `pos` into `out`, wrapping at the end.
void copyPlayback(const va_duplex* r, uint64_t pos, float* out, uint32_t frames) {
  uint32_t ch = r->outputChannels;
  uint64_t at = pos & r->mask;
  // For example, with size 16, pos 14 and 5 frames, 2 frames come from the end and 3 from the
  // start.
  uint64_t first = r->size - at < frames ? r->size - at : frames;
  std::memcpy(out, r->playback + at * ch, sizeof(float) * first * ch);
  if (first < frames) {
    std::memcpy(out + first * ch, r->playback, sizeof(float) * (frames - first) * ch);
  }
}

}  // namespace

va_duplex* va_duplex_create(double rate, uint32_t input_channels, uint32_t output_channels) {
  // The negated tests also reject NaN; the upper bound keeps the capacity inside uint64.
  if (!(rate > 0) || !(rate * 0.24 < 1e12)) return nullptr;
  if (input_channels < 1 || input_channels > 2 || output_channels < 1 || output_channels > 2) {
    return nullptr;
  }
  // Capacity is 0.24 s of frames, rounded: 48000 Hz gives 11520 and a ring size of 16384.
  uint64_t capacity = static_cast<uint64_t>(std::floor(rate * 0.24 + 0.5));
  if (capacity < 1) capacity = 1;
  uint64_t size = 2;
  while (size < capacity) size <<= 1;

  va_duplex* r = new (std::nothrow) va_duplex();  // value-initialised: every field is zero
  if (r == nullptr) return nullptr;
  r->rate = rate;
  r->inputChannels = input_channels;
  r->outputChannels = output_channels;
  r->capacity = capacity;
  r->size = size;
  r->mask = size - 1;
  // Each slot holds up to VA_MAX_CALLBACK_FRAMES frames per direction, carved from one block per
  // direction.
  size_t perSlot = VA_MAX_CALLBACK_FRAMES;
  r->captureBlock =
      static_cast<float*>(std::calloc(perSlot * VA_MAX_IO_SLOTS * input_channels, sizeof(float)));
  r->renderBlock =
      static_cast<float*>(std::calloc(perSlot * VA_MAX_IO_SLOTS * output_channels, sizeof(float)));
  r->playback = static_cast<float*>(std::calloc(size * output_channels, sizeof(float)));
  if (r->captureBlock == nullptr || r->renderBlock == nullptr || r->playback == nullptr) {
    // Destroy frees whichever blocks were allocated, since freeing null does nothing.
    va_duplex_destroy(r);
    return nullptr;
  }
  for (uint32_t i = 0; i < VA_MAX_IO_SLOTS; i++) {
    r->slots[i].capture = r->captureBlock + i * perSlot * input_channels;
    r->slots[i].render = r->renderBlock + i * perSlot * output_channels;
  }
  return r;
}

void va_duplex_destroy(va_duplex* ring) {
  if (ring == nullptr) return;
  std::free(ring->captureBlock);
  std::free(ring->renderBlock);
  std::free(ring->playback);
  delete ring;
}

int va_duplex_begin(va_duplex* r, uint64_t generation) {
  if (r == nullptr) return VA_ERR_ARGS;
  uint32_t idle = activeIdle;
  // Claiming the flag from idle keeps the callback out during the reset; if a callback is running,
  // begin fails instead of waiting.
  if (!r->active.compare_exchange_strong(idle, activeBegin, std::memory_order_acquire)) {
    return VA_ERR_STATE;
  }
  r->state = tokenNone;
  // A new generation makes write and seal reject every token from earlier runs.
  r->current = va_token{generation, 0, 0};
  r->tokenStart = 0;
  r->lastSerial = 0;
  r->serialSeen = 0;
  r->cancelSequence = 0;
  for (cancelRecord& c : r->cancels) {
    c.stamp.store(0, std::memory_order_relaxed);
    c.token = va_token{};
  }
  r->playWrite.store(0, std::memory_order_relaxed);
  r->playRead.store(0, std::memory_order_relaxed);
  r->cmdWrite.store(0, std::memory_order_relaxed);
  r->cmdRead.store(0, std::memory_order_relaxed);
  r->pktWrite.store(0, std::memory_order_relaxed);
  r->pktRead.store(0, std::memory_order_relaxed);
  r->pending = 0;
  r->hasCommand = 0;
  r->cur = command{};
  r->cbCmdRead = 0;
  r->consumed = 0;
  r->lastCompleted = 0;
  r->inputFrames = 0;
  r->outputFrames = 0;
  // Release publishes the reset state to the next callback that claims the flag.
  r->active.store(activeIdle, std::memory_order_release);
  return VA_OK;
}

int va_write(va_duplex* r, va_token token, const float* samples, uint32_t frames) {
  // Null samples are accepted only with zero frames.
  if (r == nullptr || (samples == nullptr && frames != 0)) return VA_ERR_ARGS;
  if (r->fatal.load(std::memory_order_acquire) != 0) return VA_ERR_FATAL;
  if (frames == 0) return 0;
  if (token.generation != r->current.generation) return VA_ERR_STATE;

  uint64_t write = r->playWrite.load(std::memory_order_relaxed);
  uint64_t used = write - r->playRead.load(std::memory_order_acquire);
  // A full ring returns 0, not an error; space returns only as the callback finishes whole
  // commands.
  if (used >= r->capacity) return 0;
  uint64_t n = r->capacity - used;
  if (r->size - used < n) n = r->size - used;
  // Partial writes report how much was taken: with capacity 11520, 11000 queued and 1000 offered,
  // 520 go in.
  if (frames < n) n = frames;
  if (n == 0) return 0;
  // Without a free command slot nothing is copied, so queued frames always have a command
  // describing them.
  if (unreadCommands(r) >= commandSlots) return 0;

  // The generation already matched, so id and serial decide whether this is the current token.
  bool same = r->current.id == token.id && r->current.serial == token.serial;
  if (same && r->state == tokenOpen) {
    // appending to the open token
  } else if (same && (r->state == tokenSealed || r->state == tokenCancelled)) {
    return VA_ERR_STATE;
  } else {
    // Any other token becomes current, leaving the previous one neither sealed nor cancelled,
    // unless it was cancelled before or its serial is not new.
    if (refused(r, token)) return VA_ERR_STATE;
    openToken(r, token);
  }

  uint32_t ch = r->outputChannels;
  uint64_t at = write & r->mask;
  uint64_t first = r->size - at < n ? r->size - at : n;
  std::memcpy(r->playback + at * ch, samples, sizeof(float) * first * ch);
  if (first < n) {
    std::memcpy(r->playback, samples + first * ch, sizeof(float) * (n - first) * ch);
  }

  uint64_t cw = r->cmdWrite.load(std::memory_order_relaxed);
  // Samples are in place before cmdWrite is released, so the callback's acquire of it also sees
  // them.
  r->commands[cw % commandSlots] =
      command{token, write, static_cast<uint32_t>(n),
              static_cast<uint32_t>(r->cancelSequence & 0xffff), commandData};
  r->playWrite.store(write + n, std::memory_order_release);
  r->cmdWrite.store(cw + 1, std::memory_order_release);
  return static_cast<int>(n);
}

int va_seal(va_duplex* r, va_token token) {
  if (r == nullptr) return VA_ERR_ARGS;
  if (r->fatal.load(std::memory_order_acquire) != 0) return VA_ERR_FATAL;
  if (token.generation != r->current.generation) return VA_ERR_STATE;

  bool same = r->current.id == token.id && r->current.serial == token.serial;
  if (same && r->state == tokenOpen) {
    if (unreadCommands(r) >= commandSlots) return VA_ERR_FULL;
  } else if (same && (r->state == tokenSealed || r->state == tokenCancelled)) {
    return VA_ERR_STATE;
  } else {
    if (refused(r, token)) return VA_ERR_STATE;
    // A seal may open and close a token that never carried audio, which the callback reports as an
    // empty sealed span.
    if (unreadCommands(r) >= commandSlots) return VA_ERR_FULL;
    openToken(r, token);
  }

  r->state = tokenSealed;
  uint64_t cw = r->cmdWrite.load(std::memory_order_relaxed);
  r->commands[cw % commandSlots] =
      command{token, 0, 0, static_cast<uint32_t>(r->cancelSequence & 0xffff), commandSeal};
  r->cmdWrite.store(cw + 1, std::memory_order_release);
  return VA_OK;
}

int va_cancel(va_duplex* r, va_token token) {
  if (r == nullptr) return VA_ERR_ARGS;
  // Only the current token can be newly cancelled; repeating a cancel, or cancelling a token still
  // in the table, returns VA_OK.
  if (sameToken(token, r->current)) {
    if (r->state == tokenCancelled) return VA_OK;
    if (r->state == tokenNone) return VA_ERR_STATE;
    r->state = tokenCancelled;
    r->cancelSequence++;
    cancelRecord& rec = r->cancels[(r->cancelSequence - 1) % cancelSlots];
    // Released so the callback that acquires the stamp sees it. Everything queued from tokenStart
    // before this cancel is then muted.
    rec.stamp.store((r->cancelSequence << 48) | (r->tokenStart & startMask),
                    std::memory_order_release);
    rec.token = token;
    return VA_OK;
  }
  for (const cancelRecord& c : r->cancels) {
    if (c.stamp.load(std::memory_order_relaxed) != 0 && sameToken(c.token, token)) return VA_OK;
  }
  return VA_ERR_STATE;
}

void va_io(va_duplex* r, const float* input, float* output, const va_packet* info) {
  if (r == nullptr || output == nullptr || info == nullptr || info->frames == 0) return;
  const uint32_t frames = info->frames;
  const uint32_t inCh = info->input_channels;
  const uint32_t outCh = info->output_channels;

  uint32_t idle = activeIdle;
  if (!r->active.compare_exchange_strong(idle, activeCallback, std::memory_order_acquire)) {
    // A begin is resetting the ring: play silence and leave it alone.
    if (outCh == 1 || outCh == 2) silence(output, frames, outCh);
    return;
  }

  // A format the ring was not built for, or a buffer larger than a slot, latches fatal. The frame
  // counters still advance.
  if (frames > VA_MAX_CALLBACK_FRAMES || inCh < 1 || inCh > 2 || outCh < 1 || outCh > 2 ||
      inCh != r->inputChannels || outCh != r->outputChannels) {
    if (outCh == 1 || outCh == 2) silence(output, frames, outCh);
    r->inputFrames += frames;
    r->outputFrames += frames;
    r->fatal.fetch_or(VA_FLAG_FATAL, std::memory_order_acq_rel);
    r->active.store(activeIdle, std::memory_order_release);
    return;
  }

  // Host flags keep their low 16 bits, and ring flags owed from earlier buffers join them.
  uint32_t flags = (info->flags & 0xffffu) | r->pending;
  if (r->fatal.load(std::memory_order_acquire) != 0) flags |= VA_FLAG_FATAL;
  r->pending = 0;
  const uint64_t inputFirst = r->inputFrames;
  const uint64_t outputFirst = r->outputFrames;

  spanBuilder spans{r};
  uint32_t m = 0;
  while (m < frames) {
    if (!r->hasCommand) {
      if (r->cbCmdRead == r->cmdWrite.load(std::memory_order_acquire)) break;
      r->cur = r->commands[r->cbCmdRead % commandSlots];
      r->hasCommand = 1;
      r->consumed = 0;
    }
    const command& c = r->cur;
    // A seal takes no frames: it marks the span at m and the loop moves on.
    if (c.kind == commandSeal) {
      spans.seal(c.token, m);
      retireCommand(r);
      continue;
    }
    // Takes the lesser of what is left of the command and of the buffer. A 1000-frame command with
    // 400 consumed, in a 480-frame buffer at m 100, plays 380.
    uint32_t n = c.frames - r->consumed;
    if (frames - m < n) n = frames - m;
    // Muted audio becomes silence but is still consumed, so its ring space is freed.
    if (muted(r, c)) {
      spans.close();
      silence(output + m * outCh, n, outCh);
    } else {
      uint32_t done = 0;
      while (done < n) {
        uint32_t piece = n - done < copyPiece ? n - done : copyPiece;
        // Rechecked every 64 frames, so a cancel published during the copy silences the rest of
        // this run.
        if (muted(r, c)) {
          silence(output + (m + done) * outCh, n - done, outCh);
          break;
        }
        copyPlayback(r, c.position + r->consumed + done, output + (m + done) * outCh, piece);
        spans.audible(c.token, m, m + done + piece);
        done += piece;
      }
    }
    m += n;
    r->consumed += n;
    if (r->consumed == c.frames) {
      r->lastCompleted = c.position + c.frames;
      retireCommand(r);
      // playRead advances only after the whole command has played and its slot is retired.
      r->playRead.store(r->lastCompleted, std::memory_order_release);
    }
  }
  if (!r->hasCommand) {
    // Seals that directly follow the last audio belong to this buffer.
    while (r->cbCmdRead != r->cmdWrite.load(std::memory_order_acquire)) {
      const command& next = r->commands[r->cbCmdRead % commandSlots];
      if (next.kind != commandSeal) break;
      spans.seal(next.token, m);
      r->cbCmdRead++;
      r->cmdRead.store(r->cbCmdRead, std::memory_order_release);
    }
  }
  spans.close();
  // If the queue runs dry, the rest of the buffer is silent.
  if (m < frames) silence(output + m * outCh, frames - m, outCh);

  uint64_t write = r->pktWrite.load(std::memory_order_relaxed);
  // When every packet slot is unread, this packet is dropped. Its ring flags plus
  // VA_FLAG_PACKET_LOST are carried to the next one.
  if (write - r->pktRead.load(std::memory_order_acquire) >= VA_MAX_IO_SLOTS) {
    r->pending |= (flags & ~(0xffffu | VA_FLAG_PACKET_LOST)) | VA_FLAG_PACKET_LOST |
                  (spans.lost ? VA_FLAG_SPANS_LOST : 0u);
    if (input == nullptr) r->pending |= VA_FLAG_INPUT_MISSING;
  } else {
    slot& s = r->slots[write % VA_MAX_IO_SLOTS];
    // Copying the header keeps the host's fields; the frame counters and merged flags then
    // overwrite theirs.
    s.header = *info;
    s.header.input_first = inputFirst;
    s.header.output_first = outputFirst;
    s.header.flags = flags | (spans.lost ? VA_FLAG_SPANS_LOST : 0u);
    if (input != nullptr) {
      std::memcpy(s.capture, input, sizeof(float) * frames * inCh);
    } else {
      silence(s.capture, frames, inCh);
      s.header.flags |= VA_FLAG_INPUT_MISSING;
    }
    std::memcpy(s.render, output, sizeof(float) * frames * outCh);
    s.spanCount = spans.count;
    std::memcpy(s.spans, r->scratch, sizeof(va_span) * spans.count);
    r->pktWrite.store(write + 1, std::memory_order_release);
    // Lost spans are reported in this packet, so they are not carried further.
    if (spans.lost) r->pending &= ~VA_FLAG_SPANS_LOST;
  }

  r->inputFrames += frames;
  r->outputFrames += frames;
  r->active.store(activeIdle, std::memory_order_release);
}

int va_read(va_duplex* r, va_packet* header, float* capture, float* render, uint32_t max_frames,
            va_span* spans, uint32_t max_spans, uint32_t* span_count) {
  if (r == nullptr) return VA_ERR_ARGS;
  uint64_t read = r->pktRead.load(std::memory_order_relaxed);
  if (read == r->pktWrite.load(std::memory_order_acquire)) return 0;
  const slot& s = r->slots[read % VA_MAX_IO_SLOTS];
  const uint32_t frames = s.header.frames;
  // A caller buffer that is too small leaves the packet in place for a retry with more room.
  if (frames > max_frames) return VA_ERR_CAPACITY;
  uint32_t n = s.spanCount < max_spans ? s.spanCount : max_spans;
  if (spans == nullptr) n = 0;
  if (header != nullptr) {
    *header = s.header;
    // Spans cut off at max_spans are reported in the header's flags.
    if (spans != nullptr && n < s.spanCount) header->flags |= VA_FLAG_SPANS_LOST;
  }
  if (spans != nullptr) std::memcpy(spans, s.spans, sizeof(va_span) * n);
  if (span_count != nullptr) *span_count = n;
  if (capture != nullptr) {
    std::memcpy(capture, s.capture, sizeof(float) * frames * r->inputChannels);
  }
  if (render != nullptr) std::memcpy(render, s.render, sizeof(float) * frames * r->outputChannels);
  // Released only after every copy from the slot, so the callback cannot overwrite it mid-read.
  r->pktRead.store(read + 1, std::memory_order_release);
  return static_cast<int>(frames);
}

// Gives 1 once the callback has latched a format error; a null ring gives 0.
int va_fatal(const va_duplex* r) {
  if (r == nullptr) return 0;
  return r->fatal.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

}  // namespace qv::audio
