/*
 * Tests the tool catalog through its two public functions. The first test checks the exact set and
 * order of names and structural rules every schema must keep. The second pins down byte-for-byte
 * descriptions and schemas for tools that between them cover each parameter type, empty
 * descriptions, and both a present and an absent "required". The third checks the error text for
 * names that differ by a space, by case, or are empty or unknown.
 */
#include "internal/llm/tool_catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/json.h"

namespace qv::llm {
namespace {

TEST(ToolCatalogTest, SixteenToolsWithObjectSchemasThatRefuseOtherProperties) {
  // Listed in sorted order because ToolNames returns the map's keys, not the table's order.
  const std::vector<std::string> want = {
      "command_run",   "extension_call", "extension_describe", "extension_search",
      "files_delete",  "files_list",     "files_read",         "files_write",
      "memory_search", "task_output",    "task_start",         "task_steer",
      "task_stop",     "voice_set",      "web_fetch",          "web_search"};
  ASSERT_EQ(ToolNames(), want);
  // Only the keywords every provider's schema dialect takes.
  const std::set<std::string> keywords = {"type", "description", "minimum", "items"};
  for (const std::string& name : want) {
    SCOPED_TRACE(name);
    auto def = ToolSchema(name);
    ASSERT_TRUE(def) << def.error().Text();
    EXPECT_FALSE(def->Description.empty());
    auto schema = json::Parse(def->Parameters);
    ASSERT_TRUE(schema) << def->Parameters;
    EXPECT_EQ((*schema)["type"], "object");
    EXPECT_EQ((*schema)["additionalProperties"], false);
    ASSERT_TRUE((*schema)["properties"].is_object());
    // Every key of every property is checked against the allowed set, so a new Type case in
    // schemaOf that writes another keyword fails here.
    for (const auto& [prop, def] : (*schema)["properties"].items()) {
      for (const auto& [k, v] : def.items()) EXPECT_TRUE(keywords.count(k)) << prop << "." << k;
    }
    // "required" may be absent, but when present it is non-empty and names only declared
    // properties, matching the way schemaOf writes it.
    if (schema->contains("required")) {
      EXPECT_FALSE((*schema)["required"].empty());
      for (const auto& r : (*schema)["required"]) {
        EXPECT_TRUE((*schema)["properties"].contains(r.get<std::string>())) << r;
      }
    }
    // A fresh copy each time.
    auto again = ToolSchema(name);
    // Two calls give equal text, because both copy the same map entry built once.
    EXPECT_EQ(again->Parameters, def->Parameters);
  }
}

TEST(ToolCatalogTest, SchemasAndDescriptionsAsTheModelSeesThem) {
  struct Case {
    const char* name;
    const char* description;
    const char* schema;
  };
  // files_write and command_run cover empty descriptions, files_read the minimum keyword,
  // command_run the items object, task_output a schema with no required array, and extension_call
  // an object-typed parameter.
  const Case cases[] = {
      {"files_read",
       "Read a file. Workspace files are named relative to the workspace; a skill file is named "
       "by the absolute path a skill's location gives. A long file comes back truncated with the "
       "offset to continue from.",
       R"({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative file path, or the absolute path of a skill file."},"offset":{"type":"integer","minimum":0,"description":"Byte offset to continue a truncated read from. Skill files only."}},"required":["path"],"additionalProperties":false})"},
      {"files_write", "Write a workspace file.",
       R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"},"overwrite":{"type":"boolean"}},"required":["path","content"],"additionalProperties":false})"},
      {"command_run", "Run a terminal command.",
       R"({"type":"object","properties":{"executable":{"type":"string"},"argv":{"type":"array","items":{"type":"string"}}},"required":["executable"],"additionalProperties":false})"},
      {"task_output",
       "Report a background task: its status, how long it has been running, the steps it has "
       "taken and the end of its output. Leave the id out to list every task that is running. "
       "Returns at once and never waits for the task.",
       R"({"type":"object","properties":{"task_id":{"type":"string","description":"The task to report."}},"additionalProperties":false})"},
      {"task_steer",
       "Pass a new instruction to a running background task. It reads it before its next step "
       "and keeps what it already did. Leave the id out when exactly one task is running; "
       "otherwise pass an id. Use this instead of stopping and restarting a task the user wants "
       "changed.",
       R"({"type":"object","properties":{"task_id":{"type":"string","description":"The task to pass the instruction to."},"text":{"type":"string","description":"The new instruction, in the user's words."}},"required":["text"],"additionalProperties":false})"},
      {"extension_call",
       "Run one installed extension tool. Its arguments are validated against the schema from "
       "extension_describe. An extension may reach only the network hosts it declares; it cannot "
       "touch files, commands or credentials.",
       R"({"type":"object","properties":{"id":{"type":"string","description":"The extension id from extension_search."},"arguments":{"type":"object","description":"The extension's arguments, matching the schema from extension_describe."}},"required":["id","arguments"],"additionalProperties":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = ToolSchema(c.name);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->Description, c.description);
    // Compared as whole strings, so key order and the absence of whitespace are part of what is
    // tested.
    EXPECT_EQ(def->Parameters, c.schema);
  }
}

TEST(ToolCatalogTest, NamesMatchExactly) {
  // A trailing space, a capital letter, the empty name and an unknown name all miss the map.
  for (const char* name : {"files_read ", "Files_read", "", "unknown_tool"}) {
    SCOPED_TRACE(name);
    auto def = ToolSchema(name);
    ASSERT_FALSE(def);
    // For these names, the %q in ToolSchema's Errorf yields the name as given between double
    // quotes.
    EXPECT_EQ(def.error().Text(), std::string("llm: no schema for tool \"") + name + "\"");
  }
}

}  // namespace
}  // namespace qv::llm
