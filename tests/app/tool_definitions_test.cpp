// Tests that the tool definitions reach the host exactly as the hand-written catalogue beside this file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/json.h"
#include "support/json_record.h"
#include "talvane/app/computer_application.h"

namespace talvane::app {
namespace {

// The catalogue is kept readable (one tool per line); the wire form has no white space outside strings.
std::string compactJsonText(const std::string& text) {
  std::string out;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string readCatalogue() {
  // An absolute path from the build: under ccache __FILE__ is relative to the compiler's directory.
  std::ifstream in(TALVANE_TOOL_CATALOGUE);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The registered definitions, encoded as "lifecycle.load" and "tool.register" send them, are byte
// for byte the catalogue: order of tools, order of fields, omitted and typed defaults, enums, items.
TEST(ToolDefinitionsTest, MatchTheCatalogueOnTheWire) {
  const std::string catalogue = readCatalogue();
  ASSERT_FALSE(catalogue.empty());
  auto parsed = support::ParseJson(catalogue);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->AsArray().size(), 28u);

  auto app = newComputerApplicationWithBackend(nullptr);
  const auto tools = app->GetTools();
  auto wire = support::EncodeJson(tools);
  ASSERT_TRUE(wire.ok()) << wire.error().Message();

  // Tool by tool first, so a mismatch names the tool.
  auto registered = support::ParseJson(*wire);
  ASSERT_TRUE(registered.ok());
  ASSERT_EQ(registered->AsArray().size(), parsed->AsArray().size());
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(tools[i].Name);
    EXPECT_EQ(registered->AsArray()[i], parsed->AsArray()[i])
        << "registered: " << *support::EncodeJson(tools[i]) << "\nexpected:   "
        << *support::WriteJson(parsed->AsArray()[i]);
  }
  // Then the exact text, which also fixes the field order that parsed maps do not keep.
  const std::string want = compactJsonText(catalogue);
  size_t at = 0;
  while (at < wire->size() && at < want.size() && (*wire)[at] == want[at]) ++at;
  EXPECT_TRUE(*wire == want) << "first difference at byte " << at << "\nregistered: " << wire->substr(at, 80)
                             << "\nexpected:   " << want.substr(at, 80);
}

}  // namespace
}  // namespace talvane::app
