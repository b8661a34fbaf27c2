// The built-in example sense, written when the senses folder does not exist yet: a user who
// deletes the example but keeps the folder does not get it back.

#include <sys/stat.h>

#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/sense/registry.h"

namespace qv::sense {
namespace {

// Asks for a 10 s interval, a 5 s timeout, and only the memory and disk sys capabilities.
constexpr std::string_view hostHealthManifest = R"json({
  "id": "host-health",
  "name": "本机健康",
  "intervalSeconds": 10,
  "timeoutSeconds": 5,
  "ttlSeconds": 300,
  "capabilities": {"sys": ["memory", "disk"]}
}
)json";

// Keeps its episodes in memory only. It warns when / has fewer than 5000000000 free bytes or when
// memory use is above 90 percent, and it emits one resolved observation when a condition clears.
constexpr std::string_view hostHealthScript =
    R"js(// 本机健康：根分区（/）空间不足或内存吃紧时提醒，情况恢复后撤销提醒。
// Each condition is one episode with an id of its own; it is reported while it lasts and
// resolved once when it clears. Nothing is kept across restarts.

const runId = Date.now().toString(36) + "-" + Math.floor(Math.random() * 1e9).toString(36);
let counter = 0;
const episodes = {};

function settle(ctx, key, scope, bad, summary) {
  if (bad) {
    if (!episodes[key]) {
      counter += 1;
      episodes[key] = key + "-" + runId + "-" + counter;
    }
    ctx.emit({id: episodes[key], status: "active", source: key, kind: "host-health",
              scope: scope, severity: "warn", summary: summary});
  } else if (episodes[key]) {
    ctx.emit({id: episodes[key], status: "resolved", source: key, scope: scope});
    delete episodes[key];
  }
}

function tick(ctx) {
  const disk = ctx.sys.disk("/");
  if (typeof disk.freeBytes === "number") {
    settle(ctx, "disk", "/", disk.freeBytes < 5000000000,
           "根分区（/）只剩 " + (disk.freeBytes / 1e9).toFixed(1) + " GB 可用空间");
  }
  const memory = ctx.sys.memory();
  if (typeof memory.usedPercent === "number") {
    settle(ctx, "memory", "host", memory.usedPercent > 90,
           "内存已用 " + Math.round(memory.usedPercent) + "%");
  }
}
)js";

}  // namespace

// Any existing entry at dir, even a plain file, makes this a no-op, so the example is written only
// on first setup. The folder is created with mode 0700 and the files with 0600.
Error SeedExamples(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) return nullptr;
  const std::string folder = dir + "/host-health";
  if (Error err = EnsureDir(folder, 0700)) return Errorf("sense: seed: %w", err);
  if (Error err = WriteFileAtomic(folder + "/sense.json", hostHealthManifest, 0600)) {
    return Errorf("sense: seed: %w", err);
  }
  if (Error err = WriteFileAtomic(folder + "/sense.js", hostHealthScript, 0600)) {
    return Errorf("sense: seed: %w", err);
  }
  return nullptr;
}

}  // namespace qv::sense
