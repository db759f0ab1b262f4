// Command completion markers and prompt analysis.
//
// A marker-capable shell gets every command between two statements on the
// same line: one before it that prints "@@VORMELSTART@@" and one after it
// that prints "@@VORMELDONE:<status>@@". The output path cuts these markers
// out (scanSentinel): what the command printed is exactly what lies between
// them, and everything before the start marker (the prompt, the terminal's
// echo of the line, a redraw by the line editor) is the shell's, not the
// command's. The prompt checks recognise a command that left the shell at a
// continuation prompt or failed to parse (no start marker comes then).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vormel::host {

inline constexpr std::string_view kSentPrefix = "@@VORMELDONE:";
inline constexpr std::string_view kSentSuffix = "@@";
inline constexpr std::string_view kStartMarker = "@@VORMELSTART@@";
// What both markers begin with.
inline constexpr std::string_view kMarkerStem = "@@VORMEL";

// Appended to the output of a command that left the shell at a continuation
// prompt, or that failed to parse.
extern const std::string_view kContPromptWarning;
extern const std::string_view kParseErrorWarning;

bool isPowerShell(std::string_view shellPath);
// The line sent for cmd (without its line feed).
std::string wrapCommand(std::string_view shellPath, std::string_view cmd);

struct SentinelScan {
  struct Marker {
    bool start = false;  // a start marker; else a completion marker
    int status = 0;      // a completion marker's exit status
    size_t at = 0;       // the length of `out` before it
  };
  std::string out;            // the output with markers removed
  std::string carry;          // possible marker start held back for the next piece
  std::vector<int> statuses;  // exit statuses of the completion markers found, in order
  std::vector<size_t> ends;   // for each completion marker, the length of `out` before it
  std::vector<Marker> markers;  // both kinds, in order
};
// Scans carry + piece for markers. A marker split across pieces is found
// once the rest arrives; text that only looks like a marker start is
// delayed, never lost. A status that does not fit an int saturates.
SentinelScan scanSentinel(std::string_view carry, std::string_view piece);

// The output of one command without the terminal's echo of the line sent
// (and the prompt in front of it) and without the prompt the shell prints
// again after the command. The echo is found even when the terminal
// wrapped it (a line feed, CR or blank inserted); output without it is returned
// unchanged.
std::string stripCommandEcho(std::string_view output, std::string_view sentLine);

bool looksStuckAtPrompt(std::string_view shellPath, std::string_view output);
bool looksLikeParseError(std::string_view shellPath, std::string_view output);
// The text after the last line feed, trailing blanks and CRs removed.
std::string lastOutLine(std::string_view text);

}  // namespace vormel::host
