/*
 * Feeds raw message texts to parse_message and checks which are accepted and which come back with
 * a ready JSON-RPC error reply. One table pairs each text with its expected code, and a single
 * loop checks both outcomes.
 */
#include "tovik/mcp/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik::mcp {
namespace {

// Wraps inside in depth pairs of brackets, so depth 2 with nothing inside gives [[]].
std::string nested_array(std::size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(ParseMessage, RefusesNulBytesAndDeepNestingWithAJsonRpcError) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string text;
    int code;  // 0: accepted
  };
  // The message object and its params object already use two levels, so kMaxNestingDepth - 2
  // arrays land exactly on the limit and one more crosses it.
  const Case cases[] = {
      {ping, 0},
      // The parser would stop at the NUL and ignore what follows it.
      {ping + std::string(1, '\0') + R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", kParseError},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":")") + '\0' + "\"}}", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + nested_array(kMaxNestingDepth - 2) + "}}", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + nested_array(kMaxNestingDepth - 1) + "}}",
       kInvalidRequest},
      {nested_array(90000), kInvalidRequest},
      // Brackets inside strings, escaped quotes included, are text.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":"\"[[[[)" + std::string(1000, '[') + "\"}}", 0},
      {"{oops", kParseError},
  };
  for (const Case& c : cases) {
    const ParsedMessage parsed = parse_message(c.text);
    if (c.code == 0) {
      EXPECT_TRUE(parsed.message) << c.text.substr(0, 80);
    } else {
      EXPECT_FALSE(parsed.message) << c.text.substr(0, 80);
      EXPECT_EQ(parsed.error_reply["error"]["code"], c.code) << c.text.substr(0, 80);
      // A refused text yields no usable id, even where one was written.
      EXPECT_TRUE(parsed.error_reply["id"].is_null());
    }
  }
}

}  // namespace
}  // namespace tovik::mcp
