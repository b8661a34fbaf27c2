/*
 * Checks that each spec's schema and the strict argument check in security::canonicalize agree by
 * building calls from the schema itself. One call fills every declared key with a value of its
 * declared type, and the other keeps only the required keys.
 */
#include "internal/tools/specs.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/security/canonical.h"
#include "internal/tools/fixture_test.h"

namespace qv::tools {
namespace {

// The schema the model sees and the strict argument check must agree: every declared key is
// accepted with a value of its declared type, and the check demands nothing undeclared.
TEST(SpecsTest, SchemasMatchTheArgumentCheck) {
  ASSERT_EQ(Specs().size(), 6u);
  for (const ToolSpec& spec : Specs()) {
    SCOPED_TRACE(std::string(spec.Name));
    // FindSpec must return the table entry itself, so the address comparison holds.
    EXPECT_EQ(FindSpec(spec.Name), &spec);
    EXPECT_FALSE(spec.Description.empty());
    Result<json::Value> schema = json::Parse(spec.Parameters);
    ASSERT_TRUE(schema) << schema.error().Text();
    EXPECT_EQ((*schema)["type"], "object");
    EXPECT_EQ((*schema)["additionalProperties"], false);
    json::Value args = json::Value::object();
    for (auto& [key, prop] : (*schema)["properties"].items()) {
      const std::string type = prop["type"];
      // path and executable get an absolute path, as command_run's schema asks for an absolute
      // executable; every other string gets "x".
      if (type == "string") args[key] = key == "path" || key == "executable" ? "/bin/true" : "x";
      if (type == "integer") args[key] = 1;
      if (type == "boolean") args[key] = false;
      if (type == "array") args[key] = json::Value::array({"a"});
    }
    Result<std::string> text = json::Marshal(args);
    ASSERT_TRUE(text);
    Result<security::CanonicalCall> all =
        security::canonicalize(testfix::Op(std::string(spec.Name), *text));
    EXPECT_TRUE(all) << *text << ": " << all.error().Text();

    // Copies only the required keys' values from args, so a check that demanded an optional key
    // would fail here.
    json::Value required = json::Value::object();
    for (const auto& key : (*schema)["required"]) required[key.get<std::string>()] = args[key];
    Result<security::CanonicalCall> least = security::canonicalize(
        testfix::Op(std::string(spec.Name), json::Marshal(required).value()));
    EXPECT_TRUE(least) << least.error().Text();
  }
  EXPECT_EQ(FindSpec("files_delete"), nullptr);
}

}  // namespace
}  // namespace qv::tools
