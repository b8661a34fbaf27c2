// Fuzz target of the strict tool-call argument reader: the first byte picks the tool, the rest is
// the argument text. No input may crash it, and the canonical form it writes reads back to the
// very same bytes.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "internal/core/tool.h"
#include "internal/security/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const tools[] = {"web_fetch",
                                      "web_search",
                                      "files_read",
                                      "files_write",
                                      "files_list",
                                      "files_delete",
                                      "command_run",
                                      "data_disclose",
                                      "extension_call",
                                      "extension_describe",
                                      "extension_search",
                                      "unknown_tool",
                                      ""};
  if (size == 0) return 0;
  qv::core::Operation op;
  op.Name = tools[data[0] % std::size(tools)];
  op.Args.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)qv::security::ValidateJSONUnicode(op.Args);
  qv::Result<qv::security::CanonicalCall> call = qv::security::canonicalize(op);
  if (!call) return 0;
  qv::core::Operation again = op;
  again.Args = call->Bytes;
  qv::Result<std::string> bytes = qv::security::canonicalArgs(again);
  if (!bytes || *bytes != call->Bytes) std::abort();
  return 0;
}
