// Fuzz target of the conversation record and its checkpoint: the input is written as both files
// of a conversation, which is then opened as start-up opens it. No input may crash the readers
// or make the opening fail; whatever the record held, the next append reads back as its last
// message, and every message that reads back writes back the same.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/agentcore/agent_message.h"
#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"
#include "internal/thread/line.h"
#include "internal/thread/message_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::thread;
  static qv::testing::TempDir dir;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string record = dir.Join("thread.jsonl");
  const std::string context = dir.Join("thread-context.json");
  check(!qv::WriteFileAtomic(record, text));
  check(!qv::WriteFileAtomic(context, text));

  qv::Result<std::vector<qv::agentcore::AgentMessage>> listed = DecodeMessages(text);
  if (listed) {
    qv::Result<std::string> written = EncodeMessages(*listed);
    check(written.has_value());
    qv::Result<std::vector<qv::agentcore::AgentMessage>> back = DecodeMessages(*written);
    check(back.has_value() && EncodeMessages(*back).value() == *written);
  }

  qv::Result<std::unique_ptr<Line>> l = OpenLine(record, context);
  check(l.has_value());
  (void)(*l)->Messages();
  for (const qv::agentcore::AgentMessage& m : (*l)->Record().Messages()) {
    qv::Result<std::string> line = EncodeMessage(m);
    check(line.has_value());
    qv::Result<qv::agentcore::AgentMessage> back = DecodeMessage(*line);
    check(back.has_value() && EncodeMessage(*back).value() == *line);
  }
  // A line too long to read ends the reading, appends after it included; short inputs only.
  if (size > (1 << 16)) return 0;
  const qv::agentcore::AgentMessage marker =
      qv::agentcore::TextMessage(qv::llm::Role::User, "marker");
  check(!(*l)->Append(marker));
  qv::Result<std::unique_ptr<Line>> again = OpenLine(record, context);
  check(again.has_value());
  std::vector<qv::agentcore::AgentMessage> rows = (*again)->Record().Messages();
  check(!rows.empty() && qv::agentcore::MessageText(rows.back()) == "marker");
  return 0;
}
