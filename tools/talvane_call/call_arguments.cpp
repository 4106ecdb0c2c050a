// talvane-call's calls: typing key=value words by the registered parameter list, and splitting interactive lines.
#include "talvane_call/call_arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>

namespace talvane::call {
namespace {

using support::Error;
using support::Json;

// Strips spaces, tabs, CR and LF from both ends. An all-blank or empty input gives "".
std::string trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// ASCII-only lower-casing: bytes outside A–Z, including UTF-8 multibyte sequences, pass through
// unchanged.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

std::string quoted(std::string_view text) { return support::QuoteText(text); }

std::string joinNames(const std::vector<pluginsdk::ToolParam>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : ", ") + p.Name;
  return out;
}

// Accepts an optional leading sign followed by decimal digits, after trimming. "+" alone, "1-2"
// and "1.5" fail as not an integer. Digits beyond the long long range, such as
// 99999999999999999999, set ERANGE and fail as out of range. Error messages quote the untrimmed
// input.
support::Result<Json> integerValue(const std::string& name, const std::string& raw) {
  const std::string text = trim(raw);
  bool digits = !text.empty();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A sign is skipped only at position 0 and only when more characters follow.
    if ((c == '+' || c == '-') && i == 0 && text.size() > 1) continue;
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0') return Json(static_cast<int64_t>(value));
    return Error::New("bad value for " + name + ": " + quoted(raw) + " is out of range");
  }
  return Error::New("bad value for " + name + ": " + quoted(raw) + " is not an integer");
}

// Case-insensitive after trimming, so " YES " gives true. Anything outside both sets is an error
// rather than false.
support::Result<Json> booleanValue(const std::string& name, const std::string& raw) {
  const std::string text = lower(trim(raw));
  static const std::set<std::string> kTrue = {"true", "1", "yes", "on", "t", "y"};
  static const std::set<std::string> kFalse = {"false", "0", "no", "off", "f", "n"};
  if (kTrue.count(text) != 0) return Json(true);
  if (kFalse.count(text) != 0) return Json(false);
  return Error::New("bad value for " + name + ": " + quoted(raw) + " is not true or false");
}

// Splits at every comma, trims each item and drops empty ones. "a, ,b," gives ["a","b"] and ""
// gives []. Items stay strings.
Json listValue(const std::string& raw) {
  Json::Array items;
  size_t start = 0;
  // Uses <= so the text after the last comma, or the whole string when there is none, is still
  // taken; start then passes the end at size()+1.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string item = trim(std::string_view(raw).substr(start, comma - start));
    if (!item.empty()) items.emplace_back(std::move(item));
    start = comma + 1;
  }
  return Json(std::move(items));
}

// Types the raw text by param.Type. Any other type, including "string", is sent as the untrimmed
// raw text.
support::Result<Json> typedValue(const pluginsdk::ToolParam& param, const std::string& raw) {
  support::Result<Json> value = Json(raw);
  if (param.Type == "integer") {
    value = integerValue(param.Name, raw);
  } else if (param.Type == "boolean") {
    value = booleanValue(param.Name, raw);
  } else if (param.Type == "array") {
    value = listValue(raw);
  }
  // The allowed-value check compares the raw text, not the typed value, so an integer parameter
  // with allowed values is matched by its spelling.
  if (!value || param.Enum.empty()) return value;
  // The plugin trims and lower-cases enumerated words; so does this check.
  const std::string word = lower(trim(raw));
  for (const auto& allowed : param.Enum) {
    if (lower(allowed) == word) return value;
  }
  std::string choices;
  // Lists the allowed values in their registered case, so the message shows them as the plugin
  // wrote them.
  for (const auto& allowed : param.Enum) choices += (choices.empty() ? "" : ", ") + allowed;
  return Error::New("bad value for " + param.Name + ": " + quoted(raw) + " (one of: " + choices + ")");
}

}  // namespace

// A lone word that starts with "{" after trimming is parsed as JSON and returned as is. That path
// checks neither parameter names nor required parameters.
support::Result<Json::Object> BuildArguments(const pluginsdk::ToolDef& tool, const std::vector<std::string>& words) {
  if (words.size() == 1 && trim(words[0]).starts_with('{')) {
    auto parsed = support::ParseJson(words[0]);
    if (!parsed) return Error::New("bad JSON arguments: " + parsed.error().Message());
    if (!parsed->IsObject()) return Error::New("bad JSON arguments: not an object");
    return parsed->ToObject();
  }
  Json::Object args;
  for (const auto& word : words) {
    const size_t eq = word.find('=');
    const std::string key = eq == std::string::npos ? word : word.substr(0, eq);
    // Rejects "=value" words with no key, and a JSON object mixed with other words. That check
    // looks at the untrimmed first character.
    if (key.empty() || (!word.empty() && word.front() == '{')) {
      return Error::New("expected key=value, got " + quoted(word) + " (a JSON object must be the only argument)");
    }
    auto param = std::find_if(tool.Parameters.begin(), tool.Parameters.end(),
                              [&](const pluginsdk::ToolParam& p) { return p.Name == key; });
    if (param == tool.Parameters.end()) {
      if (tool.Parameters.empty()) return Error::New(tool.Name + " takes no parameters, got " + quoted(word));
      return Error::New("unknown parameter " + quoted(key) + " for " + tool.Name + " (parameters: " +
                        joinNames(tool.Parameters) + ")");
    }
    // A parameter given twice is an error, whether by key=value or as a bare boolean name.
    if (args.count(key) != 0) return Error::New(key + " is given twice");
    if (eq == std::string::npos) {
      // A bare name without "=" is shorthand for true and is allowed only for boolean parameters.
      if (param->Type != "boolean") return Error::New("expected " + key + "=value (" + key + " is " + param->Type + ")");
      args[key] = Json(true);
      continue;
    }
    auto value = typedValue(*param, word.substr(eq + 1));
    if (!value) return value.error();
    args[key] = std::move(*value);
  }
  // Required parameters are checked only after all words are read, so their order on the line does
  // not matter.
  for (const auto& param : tool.Parameters) {
    if (param.Required && args.count(param.Name) == 0) {
      return Error::New("missing required parameter " + param.Name + " for " + tool.Name);
    }
  }
  return args;
}

// Scans the trimmed line character by character, collecting words into `word`. inWord marks a
// started word, so an empty quoted word ('') is still kept. Each ";" closes a call whose first
// word is its tool.
support::Result<std::vector<WrittenCall>> ParseLine(std::string_view line) {
  std::vector<WrittenCall> calls;
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  auto endWord = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  auto endCall = [&] {
    endWord();
    if (!words.empty()) {
      // A call is only recorded when it has at least one word, so ";;" or a trailing ";" adds no
      // empty call.
      WrittenCall written{words.front(), {words.begin() + 1, words.end()}};
      calls.push_back(std::move(written));
    }
    words.clear();
  };
  const std::string text = trim(line);
  if (text.empty() || text.front() == '#') return calls;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A brace starts a JSON word only at a word boundary. Inside a word, as in a{b, it is an
    // ordinary character. The JSON text becomes its own word, even when text follows it directly.
    if (!inWord && c == '{') {
      // A JSON object: up to its closing brace, respecting JSON strings.
      int depth = 0;
      bool inString = false;
      size_t j = i;
      for (; j < text.size(); ++j) {
        const char d = text[j];
        if (inString) {
          // A backslash inside a JSON string skips the next character, so an escaped quote does
          // not end the string.
          if (d == '\\') ++j;
          else if (d == '"') inString = false;
        } else if (d == '"') {
          inString = true;
        } else if (d == '{') {
          ++depth;
        } else if (d == '}' && --depth == 0) {
          break;
        }
      }
      // Reached when the braces never balance before the end of the line.
      if (j >= text.size()) return Error::New("unterminated JSON object");
      words.push_back(text.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == ';') {
      endCall();
    } else if (c == '\'' || c == '"') {
      // Finds the closing quote. Only inside double quotes does a backslash escape the next
      // character; single quotes take everything literally.
      const size_t close = [&] {
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (c == '"' && text[j] == '\\') {
            ++j;
          } else if (text[j] == c) {
            return j;
          }
        }
        return std::string::npos;
      }();
      if (close == std::string::npos) return Error::New(std::string("unterminated ") + (c == '"' ? "double" : "single") + " quote");
      // Copies the quoted text without its quotes, dropping escaping backslashes: "a\"b" gives
      // a"b. Quoted and unquoted parts touching each other join, so foo'bar baz' gives one word
      // "foobar baz".
      for (size_t j = i + 1; j < close; ++j) {
        if (c == '"' && text[j] == '\\' && j + 1 < close) ++j;
        word += text[j];
      }
      inWord = true;
      i = close;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  // The last call needs no ";" after it.
  endCall();
  return calls;
}

}  // namespace talvane::call
