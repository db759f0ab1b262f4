// vormel-client: a command-line viewer of the session protocol.
//
//   vormel-client [--host H:P] [--password-env VAR] [--text] info
//   vormel-client [--host H:P] [--password-env VAR] [--text] frames N
//   vormel-client [--host H:P] [--password-env VAR] [--text] shell open|exec|read|input|list|close|close-all ...
//   vormel-client [--host H:P] [--password-env VAR] push LOCAL_PATH... [--dest HOST_DIR] [--policy P] [--lanes N] [--chunk-size B]
//   vormel-client [--host H:P] [--password-env VAR] pull HOST_PATH... [--to LOCAL_DIR] [--policy P] [--lanes N] [--chunk-size B]
//   vormel-client [--host H:P] [--password-env VAR] mcp
//   vormel-client [--host H:P] [--password-env VAR] audio SECONDS --out FILE.wav
//
// --host also takes a relay's viewer address, wss://RELAY/c/HOST_ID.
// JSON lines on standard output by default; readable text with --text.
// The handshake is version 2; with a host that refuses it the client falls
// back to version 1 and says so, unless --no-v1 is given.
// Without --password-env the password is asked on the terminal (no echo), or
// is empty when standard input is not a terminal.
#include <malloc.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/lib/audio_cli.h"
#include "client/lib/bulk_cli.h"
#include "client/lib/mcp.h"
#include "client/lib/session_client.h"
#include "client/lib/shell_cli.h"
#include "protocol/video_header.h"

namespace {

using Clock = std::chrono::steady_clock;

#ifndef VORMEL_VERSION
#define VORMEL_VERSION "unknown"
#endif

// The usage text on `out`; asked for (--help) it goes to standard output
// with status 0, after a usage error to standard error with status 2.
int usage(FILE* out = stderr, int status = 2) {
  std::fprintf(out,
               "usage: vormel-client [--host HOST:PORT] [--password-env VAR] [--text] COMMAND\n"
               "       vormel-client --help | --version\n"
               "  info      print the host's name and features and the displays and windows it offers\n"
               "            (beside the live viewer: it is not taken over)\n"
               "  frames N  receive N video frames and print their sequence number, kind and size\n"
               "  shell open [PROGRAM]                      open a shell; prints its id\n"
               "  shell exec ID COMMAND...                  run one command line; exits with its status\n"
               "  shell read ID [TIMEOUT_MS]                more output of the running command\n"
               "  shell input ID [--enter] [--ctrl-c] TEXT  type into the shell\n"
               "  shell list | shell close ID | shell close-all\n"
               "  push LOCAL_PATH... [--dest HOST_DIR] [--policy ask|skip|overwrite|resume] [--lanes N] [--chunk-size B]\n"
               "            send files and folders to the host (without --dest the host asks for a folder)\n"
               "  pull HOST_PATH... [--to LOCAL_DIR] [--policy ...] [--lanes N] [--chunk-size B]\n"
               "            fetch files and folders from the host (into the current folder without --to)\n"
               "  mcp       serve the Model Context Protocol on standard input and output (JSON-RPC, one\n"
               "            message a line): tools for agents to drive the host's desktop, shells and files\n"
               "  audio SECONDS --out FILE.wav\n"
               "            record the host's sound (48 kHz stereo; silence where the host was silent)\n"
               "push and pull resume when run again with the same paths; they exit 1 when files failed.\n"
               "Files there with the same size and time are kept; one that differs is sent again\n"
               "(--policy resume, the default, or overwrite), left as it is (skip) or asked about (ask).\n"
               "exec, read and input exit with the command's status when known, %d while it still\n"
               "runs, %d when it ended without one; 1 on errors, 2 on usage errors.\n",
               vormel::client::kStillRunningStatus, vormel::client::kNoStatus);
  return status;
}


std::string promptPassword() {
  if (!isatty(STDIN_FILENO)) return "";
  std::fprintf(stderr, "Password: ");
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::string pw;
  std::getline(std::cin, pw);
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fprintf(stderr, "\n");
  return pw;
}

}  // namespace

int main(int argc, char** argv) {
  // Bulk chunks are buffers of several MiB that live for one message: kept
  // in the heap rather than mapped and unmapped per message (each new
  // mapping costs a page fault per page), as the host does.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  vormel::client::DialOptions dial;
  bool text = false;
  std::string passwordEnv;
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    std::string a = args[i].starts_with("--") ? args[i].substr(1) : args[i];
    if (a == "-help" || a == "h") {
      return usage(stdout, 0);
    } else if (a == "-version") {
      std::printf("vormel-client %s\n", VORMEL_VERSION);
      return 0;
    } else if (a == "-text") {
      text = true;
    } else if (a == "-no-v1") {
      dial.allowV1 = false;  // refuse a host that speaks only handshake version 1
    } else if ((a == "-host" || a == "-password-env") && i + 1 < args.size()) {
      (a == "-host" ? dial.hostPort : passwordEnv) = args[++i];
    } else {
      return usage();
    }
  }
  if (i >= args.size()) return usage();
  std::string command = args[i++];
  long frames = 0;
  double audioSeconds = 0;
  std::string audioOut;
  nlohmann::json shellReq;
  vormel::client::BulkOptions bulk;
  if (command == "push" || command == "pull") {
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    auto b = vormel::client::parseBulkArgs(command == "push", rest);
    if (!b) {
      std::fprintf(stderr, "vormel-client: %s\n", b.error().message().c_str());
      return usage();
    }
    bulk = std::move(*b);
  } else if (command == "shell") {
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    auto r = vormel::client::shellRequest(rest, "cli-" + std::to_string(::getpid()));
    if (!r) {
      std::fprintf(stderr, "vormel-client: %s\n", r.error().message().c_str());
      return usage();
    }
    shellReq = std::move(*r);
  } else if (command == "frames") {
    if (i >= args.size()) return usage();
    frames = std::strtol(args[i].c_str(), nullptr, 10);
    if (frames <= 0) return usage();
  } else if (command == "audio") {
    if (i + 3 != args.size() || args[i + 1] != "--out") return usage();
    char* endp = nullptr;
    audioSeconds = std::strtod(args[i].c_str(), &endp);
    if (endp == args[i].c_str() || *endp != 0 || !(audioSeconds > 0) || audioSeconds > 24 * 3600) return usage();
    audioOut = args[i + 2];
  } else if (command != "info" && command != "mcp") {
    return usage();
  }
  if (!passwordEnv.empty()) {
    // An unset variable is a mistake (a typo, an unexported variable), not
    // an empty password; an empty one must be set empty.
    const char* v = std::getenv(passwordEnv.c_str());
    if (v == nullptr) {
      std::fprintf(stderr, "vormel-client: --password-env %s: the variable is not set\n", passwordEnv.c_str());
      return 2;
    }
    dial.password = v;
  } else if (command != "mcp") {
    dial.password = promptPassword();
  }

  if (command == "push" || command == "pull") return vormel::client::runBulk(dial, bulk, stderr, stderr);
  // Standard input carries the protocol: the password comes from
  // --password-env only (or is empty).
  if (command == "mcp") return vormel::client::runMcp({.dial = dial}, std::cin, stdout, stderr);
  // Shells and the host's description need no picture: a tools session
  // leaves the live viewer alone.
  dial.tools = command == "shell" || command == "info" || command == "audio";
  auto ch = vormel::client::dialSession(dial);
  if (!ch) {
    std::fprintf(stderr, "vormel-client: %s\n", vormel::client::explainDialError(ch.error().message()).c_str());
    return 1;
  }
  auto& channel = **ch;
  if (command == "shell") {
    auto reply = vormel::client::shellCall(channel, shellReq);
    channel.close();
    if (!reply) {
      std::fprintf(stderr, "vormel-client: %s\n", reply.error().message().c_str());
      return 1;
    }
    vormel::client::nameCliCommandsWhenBusy(*reply, shellReq.value("id", ""));
    return vormel::client::printShellReply(*reply, text, stdout, stderr);
  }
  if (command == "audio") {
    auto rec = vormel::client::recordAudio(
        channel, std::chrono::milliseconds(static_cast<int64_t>(audioSeconds * 1000)), audioOut);
    channel.close();
    if (!rec) {
      std::fprintf(stderr, "vormel-client: %s\n", rec.error().message().c_str());
      return 1;
    }
    if (text) {
      std::printf("%s: %.3f s, %llu packets, %llu bytes\n", audioOut.c_str(), double(rec->frames) / 48000,
                  static_cast<unsigned long long>(rec->packets), static_cast<unsigned long long>(rec->bytes));
    } else {
      std::printf("%s\n", nlohmann::json({{"out", audioOut}, {"frames", rec->frames}, {"packets", rec->packets},
                                          {"bytes", rec->bytes}, {"skipped", rec->skipped}}).dump().c_str());
    }
    return 0;
  }
  if (command == "info") {
    auto described = vormel::client::describeHost(channel, std::chrono::seconds(15));
    channel.close();
    if (!described) {
      std::fprintf(stderr, "vormel-client: %s\n", described.error().message().c_str());
      return 1;
    }
    for (const auto& j : *described) {
      if (text) {
        std::printf("%s: %s\n", j.value("type", "").c_str(), j.dump(2).c_str());
      } else {
        std::printf("%s\n", j.dump().c_str());
      }
    }
    return 0;
  }
  channel.setReadDeadline(Clock::now() + std::chrono::seconds(15));
  long got = 0;
  for (;;) {
    auto m = channel.readMessage();
    if (!m) {
      std::fprintf(stderr, "vormel-client: %s\n", m.error().message().c_str());
      return 1;
    }
    if (m->type == vormel::net::kBinaryMessage) {
      auto h = vormel::protocol::parseVideoHeader(m->data);
      if (!h) {
        std::fprintf(stderr, "vormel-client: %s\n", h.error().message().c_str());
        continue;
      }
      if (text) {
        std::printf("frame %u %s %s %u bytes\n", h->seq, h->keyframe ? "key" : "delta", h->hevc ? "hevc" : "h264",
                    h->payloadLen);
      } else {
        std::printf("%s\n", nlohmann::json({{"seq", h->seq}, {"key", h->keyframe}, {"hevc", h->hevc},
                                             {"bytes", h->payloadLen}}).dump().c_str());
      }
      std::fflush(stdout);
      if (++got >= frames) break;
      continue;
    }
    auto j = nlohmann::json::parse(m->data.begin(), m->data.end(), nullptr, false);
    if (!j.is_object()) continue;
    std::string type = j.value("type", "");
    if (type == "error") std::fprintf(stderr, "host: %s\n", j.value("msg", "").c_str());
  }
  channel.close();
  return 0;
}
