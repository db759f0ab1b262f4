#include "host/shell/shell_markers.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace vormel::host {
namespace {

const std::regex& zshContPrompt() {
  static const std::regex re("^[a-z]{2,12}>$");
  return re;
}
const std::regex& psCleanPrompt() {
  static const std::regex re("^PS [^<>|]*>$");
  return re;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view tail(std::string_view s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

std::string_view trimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

}  // namespace

const std::string_view kContPromptWarning =
    "\n[warning: the shell is at a continuation prompt \u2014 the command was incomplete (unbalanced "
    "quotes/braces?). The shell is reset before the next command; resend it as one balanced single-line "
    "command.]";
const std::string_view kParseErrorWarning =
    "\n[warning: the command failed to parse (syntax error) \u2014 nothing ran. Read the error above and "
    "resend a corrected single-line command.]";

bool isPowerShell(std::string_view shellPath) {
  std::string l = lower(shellPath);
  return l.find("powershell") != std::string::npos || l.find("pwsh") != std::string::npos;
}

std::string wrapCommand(std::string_view shellPath, std::string_view cmd) {
  // In the echo of the line neither statement reads as its marker: the
  // stem is followed by "%s" or "$(" there.
  std::string line;
  if (isPowerShell(shellPath)) {
    line = "Write-Host -NoNewline \"@@VORMEL$('START')@@\"; ";
    line += cmd;
    line += "; Write-Host \"@@VORMELDONE:$(if($null -ne $LASTEXITCODE){$LASTEXITCODE}elseif($?){0}else{1})@@\"";
  } else {
    line = "printf '@@VORMEL%s@@' START; ";
    line += cmd;
    line += "; printf '@@VORMELDONE:%s@@' \"$?\"";
  }
  return line;
}

std::string stripCommandEcho(std::string_view output, std::string_view sentLine) {
  if (sentLine.empty()) return std::string(output);
  // The echo starts within the first line or so (after the prompt); only
  // that much is searched.
  const size_t searchTo = std::min(output.size(), size_t{4096});
  for (size_t s = output.find(sentLine[0]); s != std::string_view::npos && s < searchTo;
       s = output.find(sentLine[0], s + 1)) {
    size_t i = s, j = 0;
    while (j < sentLine.size() && i < output.size()) {
      if (output[i] == sentLine[j]) {
        ++i;
        ++j;
      } else if (output[i] == '\r' || output[i] == '\n') {
        ++i;  // a wrap inserted by the terminal
      } else if (output[i] == ' ') {
        ++i;  // the blank some terminals write at the wrap (its CR already gone)
      } else {
        break;
      }
    }
    if (j < sentLine.size()) continue;
    // The command runs only once its line is submitted, so its output
    // starts after the line feed that ends the echo; what comes before it
    // is the line editor redrawing the line's end (readline writes a blank
    // and the last character again when the line reaches the margin).
    constexpr size_t kRedrawSlack = 256;
    const size_t lf = output.find('\n', i);
    if (lf != std::string_view::npos && lf - i <= kRedrawSlack) {
      i = lf + 1;
    }
    // The prompt in front of the echo, when the shell prints it again at
    // the end, goes too.
    const size_t lineStart = output.rfind('\n', s) == std::string_view::npos ? 0 : output.rfind('\n', s) + 1;
    std::string_view prompt = output.substr(lineStart, s - lineStart);
    std::string rest(output.substr(i));
    if (!prompt.empty() && rest.size() >= prompt.size() && rest.ends_with(prompt)) {
      const size_t cut = rest.size() - prompt.size();
      if (cut == 0 || rest[cut - 1] == '\n') rest.resize(cut);
    }
    return rest;
  }
  return std::string(output);
}

SentinelScan scanSentinel(std::string_view carry, std::string_view piece) {
  SentinelScan r;
  std::string data;
  data.reserve(carry.size() + piece.size());
  data.append(carry);
  data.append(piece);
  std::string_view rest(data);
  for (;;) {
    const size_t at = rest.find(kMarkerStem);
    if (at == std::string_view::npos) break;
    r.out.append(rest.substr(0, at));
    const std::string_view from = rest.substr(at);
    if (from.starts_with(kStartMarker)) {
      r.markers.push_back({true, 0, r.out.size()});
      rest = from.substr(kStartMarker.size());
      continue;
    }
    if (from.starts_with(kSentPrefix)) {
      std::string_view after = from.substr(kSentPrefix.size());
      size_t digits = 0;
      while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
      if (after.size() < digits + kSentSuffix.size()) {
        r.carry.assign(from);
        return r;
      }
      if (digits > 0 && after.substr(digits, kSentSuffix.size()) == kSentSuffix) {
        int64_t v = 0;
        for (size_t i = 0; i < digits; ++i) v = std::min<int64_t>(v * 10 + (after[i] - '0'), INT32_MAX);
        r.statuses.push_back(static_cast<int>(v));
        r.ends.push_back(r.out.size());
        r.markers.push_back({false, static_cast<int>(v), r.out.size()});
        rest = after.substr(digits + kSentSuffix.size());
      } else {
        r.out.append(kSentPrefix);
        rest = after;
      }
      continue;
    }
    // The rest of the data may still become a marker.
    if (kStartMarker.starts_with(from) || kSentPrefix.starts_with(from)) {
      r.carry.assign(from);
      return r;
    }
    // No marker can begin inside the stem ("@@" is only at its start).
    r.out.append(kMarkerStem);
    rest = from.substr(kMarkerStem.size());
  }
  size_t hold = std::min(rest.size(), kMarkerStem.size() - 1);
  for (; hold > 0; --hold) {
    if (rest.substr(rest.size() - hold) == kMarkerStem.substr(0, hold)) break;
  }
  r.out.append(rest.substr(0, rest.size() - hold));
  r.carry.assign(rest.substr(rest.size() - hold));
  return r;
}

std::string lastOutLine(std::string_view text) {
  size_t nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  return std::string(trimRight(line, " \t\r"));
}

bool looksStuckAtPrompt(std::string_view shellPath, std::string_view output) {
  std::string_view t = trimRight(tail(output, 48), " \t\r\n");
  if (isPowerShell(shellPath)) return t.ends_with(">>");
  std::string line = lastOutLine(t);
  return line == ">" || std::regex_match(line, zshContPrompt());
}

bool looksLikeParseError(std::string_view shellPath, std::string_view output) {
  std::string t = lower(trimRight(tail(output, 400), " \t\r\n"));
  if (t.find("syntax error") != std::string::npos || t.find("parse error") != std::string::npos ||
      t.find("parsererror") != std::string::npos) {
    return true;
  }
  if (!isPowerShell(shellPath)) return false;
  // The clean-prompt test looks at the original letter case ("PS C:\>").
  std::string line = lastOutLine(trimRight(tail(output, 400), " \t\r\n"));
  return std::regex_match(line, psCleanPrompt());
}

}  // namespace vormel::host
