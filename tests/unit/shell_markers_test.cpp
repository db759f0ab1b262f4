// Output filtering, completion markers, the output ring buffer and the
// prompt checks, on hand-made and recorded shell output.
#include <gtest/gtest.h>

#include <random>

#include "host/shell/shell_ansi.h"
#include "host/shell/shell_markers.h"
#include "host/shell/shell_ringbuf.h"

namespace vormel::host {
namespace {

TEST(ShellMarkers, CommandEchoAndRepeatedPromptAreStripped) {
  const std::string sent = wrapCommand("/bin/bash", "echo $((6*7))");
  const std::string wrappedAt20 = sent.substr(0, 20) + " \n" + sent.substr(20);
  struct Case {
    std::string out, want;
  } cases[] = {
      {"$ " + sent + "\n42\n$ ", "42\n"},                   // prompt, echo, output, prompt again
      {sent + "\n42\n", "42\n"},                            // no prompt
      {"me@host:~$ " + wrappedAt20 + "\n42\nme@host:~$ ", "42\n"},  // echo wrapped by the terminal
      {"$ " + sent + " \"\nabc", "abc"},                   // the editor redrew the line's end
      {"$ " + sent + "\n", ""},                              // no output at all
      {"$ " + sent + "\n42\n> ", "42\n> "},                 // a different last line stays
      {"42\n", "42\n"},                                      // no echo: unchanged
      {"$ echo $((6*7)); something else\n", "$ echo $((6*7)); something else\n"},
  };
  for (auto& c : cases) EXPECT_EQ(stripCommandEcho(c.out, sent), c.want) << c.out;
}

TEST(ShellAnsi, RemovesControlSequencesAndCarriageReturns) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"line\r\n", "line\n"},
      {"\x1b[31mred\x1b[0m plain", "red plain"},
      {"\x1b]0;my title\x07" "after", "after"},
      {"\x1b]2;title\x1b\\after", "after"},
      {"a\x1b(Bb", "aBb"},                 // other ESC pairs: two bytes dropped
      {"x\x1b[?2004h y", "x y"},            // bracketed paste switch
      {"cut \x1b[12", "cut "},              // unfinished CSI: the rest of the piece goes
      {"cut \x1b]0;tit", "cut "},           // unfinished OSC
      {"end\x1b", "end\x1b"},               // a lone final ESC stays
      {"\r\r\n", "\n"},
  };
  for (auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << c.in;
}

// Feeds pieces through the scanner the way a terminal does.
struct Scanner {
  std::string carry, out;
  std::vector<int> statuses;
  void feed(std::string_view piece) {
    auto r = scanSentinel(carry, piece);
    carry = r.carry;
    out += r.out;
    statuses.insert(statuses.end(), r.statuses.begin(), r.statuses.end());
  }
};

TEST(ShellMarkers, MarkerSplitAfterEightPrefixBytesCountsOnce) {
  Scanner s;
  s.feed("@@VORMEL");
  EXPECT_EQ(s.out, "");
  s.feed("DONE:0@@user$ ");
  EXPECT_EQ(s.statuses, std::vector<int>{0});
  EXPECT_EQ(s.out + s.carry, "user$ ");
}

TEST(ShellMarkers, MarkerFoundAtEverySplitPoint) {
  const std::string text = "out\n@@VORMELDONE:127@@$ @@VOR";
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      Scanner s;
      s.feed(text.substr(0, i));
      s.feed(text.substr(i, j - i));
      s.feed(text.substr(j));
      ASSERT_EQ(s.statuses, std::vector<int>{127}) << i << "," << j;
      // The trailing lookalike stays held back until more output decides.
      ASSERT_EQ(s.out, "out\n$ ") << i << "," << j;
      ASSERT_EQ(s.carry, "@@VOR");
    }
  }
}

TEST(ShellMarkers, TextThatIsNotAMarkerPassesUnchanged) {
  struct Case {
    std::string in, out;
    std::vector<int> statuses;
  } cases[] = {
      {"a@@VORMELDONE:12@@b", "ab", {12}},
      {"echo x; printf '@@VORMELDONE:%s@@' \"$?\"\n", "echo x; printf '@@VORMELDONE:%s@@' \"$?\"\n", {}},
      {"Write-Host \"@@VORMELDONE:$(if($null\n", "Write-Host \"@@VORMELDONE:$(if($null\n", {}},
      {"@@VORMELDONE:-1@@ next\n", "@@VORMELDONE:-1@@ next\n", {}},
      {"@@VORMELDONE:@@ x\n", "@@VORMELDONE:@@ x\n", {}},
      {"@@VORMELDONE:1@@@@VORMELDONE:2@@", "", {1, 2}},
      {"@@VORMELDONE:99999999999999@@", "", {2147483647}},
      {"mail@@host\n", "mail@@host\n", {}},
  };
  for (auto& c : cases) {
    Scanner s;
    s.feed(c.in);
    s.feed("\n");  // flushes a held-back tail
    EXPECT_EQ(s.out, c.out + "\n") << c.in;
    EXPECT_EQ(s.statuses, c.statuses) << c.in;
  }
}

// The start marker splits like the completion marker and is reported in
// order with it, where it stood in the output.
TEST(ShellMarkers, StartAndCompletionMarkersInOrderAtEverySplitPoint) {
  const std::string text = "$ echo\n@@VORMELSTART@@hi\n@@VORMELDONE:3@@$ ";
  for (size_t i = 0; i <= text.size(); ++i) {
    std::string out;
    std::vector<std::pair<bool, size_t>> seen;
    std::string carry;
    for (std::string_view piece : {std::string_view(text).substr(0, i), std::string_view(text).substr(i)}) {
      auto r = scanSentinel(carry, piece);
      for (const auto& m : r.markers) seen.emplace_back(m.start, out.size() + m.at);
      out += r.out;
      carry = r.carry;
    }
    out += carry;
    ASSERT_EQ(out, "$ echo\nhi\n$ ") << i;
    ASSERT_EQ(seen, (std::vector<std::pair<bool, size_t>>{{true, 7}, {false, 10}})) << i;
  }
  // Lookalikes pass unchanged.
  for (std::string lookalike : {"@@VORMELSTART@", "@@VORMELSTARX@@", "@@VORMEL%s@@ START"}) {
    auto r = scanSentinel("", lookalike + "\n");
    EXPECT_TRUE(r.markers.empty()) << lookalike;
    EXPECT_EQ(r.out + r.carry, lookalike + "\n");
  }
}

TEST(ShellMarkers, WrappedCommands) {
  EXPECT_EQ(wrapCommand("/bin/bash", "ls -l"), "printf '@@VORMEL%s@@' START; ls -l; printf '@@VORMELDONE:%s@@' \"$?\"");
  EXPECT_EQ(wrapCommand("/usr/bin/zsh", "true"), "printf '@@VORMEL%s@@' START; true; printf '@@VORMELDONE:%s@@' \"$?\"");
  EXPECT_EQ(wrapCommand("/usr/local/bin/pwsh", "dir"),
            "Write-Host -NoNewline \"@@VORMEL$('START')@@\"; dir; Write-Host "
            "\"@@VORMELDONE:$(if($null -ne $LASTEXITCODE){$LASTEXITCODE}elseif($?){0}else{1})@@\"");
  // The echo of a wrapped line holds neither marker.
  for (const char* shell : {"/bin/bash", "/usr/local/bin/pwsh"}) {
    auto r = scanSentinel("", wrapCommand(shell, "echo hi") + "\n");
    EXPECT_TRUE(r.markers.empty()) << shell;
    EXPECT_EQ(r.out + r.carry, wrapCommand(shell, "echo hi") + "\n") << shell;
  }
  EXPECT_TRUE(isPowerShell("C:/Windows/PowerShell.exe"));
  EXPECT_FALSE(isPowerShell("/bin/sh"));
}

TEST(ShellMarkers, WarningTexts) {
  EXPECT_EQ(kContPromptWarning.size(), 200u);
  EXPECT_EQ(kParseErrorWarning.size(), 136u);
  EXPECT_EQ(kContPromptWarning.front(), '\n');
  EXPECT_EQ(kParseErrorWarning.front(), '\n');
}

TEST(ShellMarkers, PromptChecksOnRecordedOutput) {
  struct Case {
    const char* shell;
    std::string output;
    bool stuck, parseError;
  } cases[] = {
      // zsh with an unbalanced double quote
      {"/usr/bin/zsh", "echo \"abc; printf '@@VORMELDONE:%s@@' \"$?\"\ndquote> ", true, false},
      {"/usr/bin/zsh", "for> \n", true, false},
      // bash's secondary prompt
      {"/bin/bash", "echo 'abc; printf '@@VORMELDONE:%s@@' \"$?\"\n> ", true, false},
      {"/bin/bash", "bash: syntax error near unexpected token `)'\nuser@host:~$ ", false, true},
      {"/usr/bin/zsh", "zsh: parse error near `)'\n% ", false, true},
      {"/bin/bash", "Syntax Error in input\n$ ", false, true},
      // ordinary output: neither
      {"/bin/bash", "building...\n50%\n", false, false},
      {"/bin/bash", "a > b\n", false, false},
      {"/usr/bin/zsh", "Dquote> ", false, false},  // upper case is not a continuation prompt
      {"/usr/bin/zsh", "averyveryverylongword> ", false, false},
      // PowerShell, recorded
      {"/usr/bin/pwsh", "PS /home/me> Write-Host \"abc\n>> ", true, false},
      {"/usr/bin/pwsh",
       "ParserError: \nLine |\n   1 |  if (\n     |      ~\n     | Missing condition in if statement after 'if ('.\n"
       "PS /home/me> ",
       false, true},
      // a clean prompt without a marker: the command failed to parse
      {"/usr/bin/pwsh", "PS C:\\Users\\me> ", false, true},
      {"/usr/bin/pwsh", "PS C:\\Users\\me> dir\n", false, false},
      {"/usr/bin/pwsh", "some output\n", false, false},
      // only the last 48 bytes count for the continuation prompt
      {"/bin/bash", "> \n" + std::string(60, 'x') + "\n", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(looksStuckAtPrompt(c.shell, c.output), c.stuck) << c.shell << " " << c.output;
    EXPECT_EQ(looksLikeParseError(c.shell, c.output), c.parseError) << c.shell << " " << c.output;
  }
  EXPECT_EQ(lastOutLine("a\nb \t\r"), "b");
  EXPECT_EQ(lastOutLine("single"), "single");
  EXPECT_EQ(lastOutLine("x\n"), "");
}

TEST(ShellRingBuf, KeepsNewestBytesWithAbsoluteOffsets) {
  RingBuf rb(262144);
  std::string all;
  std::mt19937 rng(7);
  int64_t seen = 0;
  std::string got;
  while (all.size() < 1'000'000) {
    std::string piece(rng() % 9000, '\0');
    for (auto& ch : piece) ch = static_cast<char>('a' + rng() % 26);
    rb.write(piece);
    all += piece;
    if (rng() % 3 == 0) {  // a reader that keeps up
      auto d = rb.drainSince(seen);
      ASSERT_FALSE(d.lost);
      got += d.data;
      seen = d.end;
    }
  }
  got += rb.drainSince(seen).data;
  EXPECT_EQ(got, all);
  EXPECT_EQ(rb.tip(), static_cast<int64_t>(all.size()));

  auto fromStart = rb.drainSince(0);
  EXPECT_TRUE(fromStart.lost);
  EXPECT_EQ(fromStart.data, all.substr(all.size() - 262144));
  EXPECT_EQ(fromStart.end, static_cast<int64_t>(all.size()));

  auto atEnd = rb.drainSince(rb.tip());
  EXPECT_FALSE(atEnd.lost);
  EXPECT_TRUE(atEnd.data.empty());

  RingBuf big(16);
  big.write(std::string(40, 'x') + "0123456789abcdef");
  EXPECT_EQ(big.drainSince(0).data, "0123456789abcdef");
  EXPECT_EQ(big.drainSince(50).data, "abcdef");
}

}  // namespace
}  // namespace vormel::host
