// The host's sound and the viewer's microphone through a real sound server:
// a private pipewire, wireplumber and pipewire-pulse with a null sink as the
// default output (support/pipewire_fixture.h), a real host process and
// vormel-client.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/opus_codec.h"
#include "protocol/audio_header.h"
#include "support/child_process.h"
#include "support/host_process.h"
#include "support/pipewire_fixture.h"
#include "support/run_command.h"
#include "support/tone_check.h"
#include "support/viewer.h"

namespace vormel {
namespace {

using testing::HostProcess;
using testing::PipeWireServer;
using Json = nlohmann::json;

std::unique_ptr<PipeWireServer> soundServer() {
  std::string why;
  auto s = PipeWireServer::start(&why);
  if (!s && !why.empty()) ADD_FAILURE() << "the sound server did not come up: " << why;
  return s;
}

#define NEED_SOUND_SERVER(s)                                                                     \
  auto s = soundServer();                                                                        \
  if (!s) {                                                                                      \
    if (PipeWireServer::required()) FAIL() << "pipewire, wireplumber, pactl, pw-play or sox missing"; \
    GTEST_SKIP() << "pipewire, wireplumber, pactl, pw-play or sox not installed";                \
  }

HostProcess::Options hostOpts(const PipeWireServer& s, std::string extraIni = "") {
  HostProcess::Options o;
  o.password = "pw";
  o.extraIni = std::move(extraIni);
  o.env = {"XDG_RUNTIME_DIR=" + s.dir() + "/run", "PIPEWIRE_RUNTIME_DIR=" + s.dir() + "/run"};
  return o;
}

// vormel-client audio; its summary line.
Json recordWithClient(const HostProcess& host, double seconds, const std::string& out) {
  int st = 0;
  auto line = testing::runCommand("PW=pw " + std::string(VORMEL_CLIENT_BIN) + " --host " + host.addr() +
                                      " --password-env PW audio " + std::to_string(seconds) + " --out " + out +
                                      " 2>" + out + ".stderr",
                                  &st);
  EXPECT_EQ(st, 0) << line;
  return Json::parse(line, nullptr, false);
}

TEST(Audio, TheHostsToneReachesVormelClient) {
  NEED_SOUND_SERVER(server);
  HostProcess host(hostOpts(*server));
  // The viewer's "config" says the host offers sound.
  testing::TestViewer viewer(host, "pw");
  auto cfg = viewer.nextJSON("config");
  ASSERT_TRUE(cfg) << viewer.lastError;
  EXPECT_EQ(cfg->value("audio", false), true) << cfg->dump();

  const std::string tone = server->dir() + "/tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 60 sine 440 vol 0.5").c_str()), 0);
  testing::ChildProcess player("pw-play", {tone}, server->dir() + "/pw-play.log");
  // Playing once it is linked to the default output.
  ASSERT_TRUE(server->waitFor("pw-link -l", "pw-play")) << player.log() << server->run("pw-link -l");

  const std::string out = server->dir() + "/out.wav";
  auto summary = recordWithClient(host, 2, out);
  ASSERT_TRUE(summary.is_object()) << summary;
  EXPECT_GT(summary.value("packets", 0), 100) << summary;
  EXPECT_EQ(summary.value("frames", 0), 96000) << summary;
  auto pcm = testing::readWav(out);
  ASSERT_EQ(pcm.rate, 48000);
  ASSERT_EQ(pcm.channels, 2);
  auto found = testing::findTone(pcm);
  EXPECT_NEAR(found.frequency, 440, 3) << "amplitude " << found.amplitude;
  EXPECT_GT(found.amplitude, 0.25) << "played at 0.5";
  EXPECT_GT(found.level, 0.2);
  EXPECT_TRUE(host.waitLog("audio: capture stopped")) << host.logText();
}

TEST(Audio, TheCaptureFollowsAChangeOfTheDefaultOutput) {
  NEED_SOUND_SERVER(server);
  ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=vormel_test_sink2 >/dev/null 2>&1"), 0);
  HostProcess host(hostOpts(*server));
  const std::string out = server->dir() + "/moved.wav";
  Json summary;
  std::jthread recording([&] { summary = recordWithClient(host, 10, out); });
  // The capture runs on the first default output's monitor...
  ASSERT_TRUE(server->waitFor("pw-link -l", "vormel_test_sink:monitor_FL")) << server->run("pw-link -l");
  // ...and moves to the new default's.
  ASSERT_EQ(std::system("pactl set-default-sink vormel_test_sink2"), 0);
  ASSERT_TRUE(server->waitFor("pw-link -l", "vormel_test_sink2:monitor_FL")) << server->run("pw-link -l");
  const std::string tone = server->dir() + "/tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 30 sine 440 vol 0.5").c_str()), 0);
  testing::ChildProcess player("pw-play", {tone}, server->dir() + "/pw-play.log");
  recording.join();
  ASSERT_TRUE(summary.is_object()) << summary;
  auto found = testing::findTone(testing::readWav(out));
  EXPECT_NEAR(found.frequency, 440, 3) << "amplitude " << found.amplitude;
  EXPECT_GT(found.amplitude, 0.25);
}

TEST(Audio, ASilentHostSendsNoAudioMessages) {
  NEED_SOUND_SERVER(server);
  HostProcess host(hostOpts(*server));
  const std::string out = server->dir() + "/silence.wav";
  auto summary = recordWithClient(host, 1.5, out);
  ASSERT_TRUE(summary.is_object()) << summary;
  EXPECT_EQ(summary.value("packets", -1), 0) << summary;
  EXPECT_EQ(summary.value("frames", 0), 72000) << summary;
  auto pcm = testing::readWav(out);
  ASSERT_EQ(pcm.mono.size(), 72000u);
  EXPECT_EQ(testing::rms(pcm.mono, 0, pcm.mono.size()), 0.0);
  EXPECT_TRUE(host.waitLog("audio: capture started")) << host.logText();
}

// A live viewer's microphone: Opus packets of a 440 Hz tone, paced as a
// microphone sends them, for `seconds`.
void sendMicTone(testing::TestViewer& v, double seconds) {
  auto enc = audio::makeEncoder({.channels = 1, .bitrate = 32000, .dtx = false});
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<int16_t> frame(audio::kFrameSamples);
  double phase = 0;
  const double step = 2 * std::numbers::pi * 440 / audio::kRate;
  auto next = std::chrono::steady_clock::now();
  const int packets = static_cast<int>(seconds * 100);
  for (int i = 1; i <= packets; ++i) {
    for (auto& s : frame) {
      s = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(phase)));
      phase += step;
    }
    auto pkt = (*enc)->encode(frame);
    ASSERT_TRUE(pkt) << pkt.error().message();
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto msg = protocol::makeAudioMessage({.captured = now, .seq = static_cast<uint32_t>(i), .samples = 480}, *pkt);
    ASSERT_TRUE(v.ch->writeMessage(protocol::kAudioMessage, msg));
    // A microphone's pace: one packet every 10 ms.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

TEST(Audio, TheViewersMicrophoneIsASourceOnTheHost) {
  NEED_SOUND_SERVER(server);
  HostProcess host(hostOpts(*server));
  testing::TestViewer v(host, "pw");
  ASSERT_TRUE(v.nextJSON("config")) << v.lastError;
  ASSERT_TRUE(v.send({{"type", "mic-start"}}));
  auto on = v.nextJSON("mic");
  ASSERT_TRUE(on) << v.lastError;
  ASSERT_EQ(on->value("state", ""), "on") << on->dump();
  ASSERT_TRUE(server->waitFor("pw-cli ls Node", "Vormel microphone")) << server->nodes();

  const std::string out = server->dir() + "/mic.wav";
  testing::ChildProcess recorder("pw-record", {"--target", "vormel-microphone", "--rate", "48000", "--channels", "1",
                                               "--format", "s16", out},
                                 server->dir() + "/pw-record.log");
  ASSERT_TRUE(server->waitFor("pw-link -l", "pw-record")) << recorder.log() << server->run("pw-link -l");
  sendMicTone(v, 2.5);
  recorder.stop(SIGINT);
  auto pcm = testing::readWav(out);
  ASSERT_GT(pcm.mono.size(), 48000u) << recorder.log();
  auto found = testing::findTone(pcm);
  EXPECT_NEAR(found.frequency, 440, 3) << "amplitude " << found.amplitude;
  EXPECT_GT(found.amplitude, 0.2) << "sent at 0.5";

  // The source goes when the viewer stops it.
  ASSERT_TRUE(v.send({{"type", "mic-stop"}}));
  auto off = v.nextJSON("mic");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->value("state", ""), "off");
  EXPECT_TRUE(server->waitFor("pw-cli ls Node | grep -c 'Vormel microphone' || true", "0")) << server->nodes();
}

TEST(Audio, AMicrophoneTurnedOffInTheSettingsIsRefusedAndNothingArrives) {
  NEED_SOUND_SERVER(server);
  HostProcess host(hostOpts(*server, "[audio]\nmicrophone = false\n"));
  testing::TestViewer v(host, "pw");
  ASSERT_TRUE(v.nextJSON("config")) << v.lastError;
  ASSERT_TRUE(v.send({{"type", "mic-start"}}));
  auto reply = v.nextJSON("mic");
  ASSERT_TRUE(reply) << v.lastError;
  EXPECT_EQ(reply->value("state", ""), "refused");
  EXPECT_EQ(reply->value("reason", ""), "the microphone is turned off in this host's settings");
  // Packets sent anyway are skipped; no source appears.
  sendMicTone(v, 0.3);
  EXPECT_TRUE(host.waitLog("microphone packet skipped: the microphone is not on")) << host.logText();
  EXPECT_EQ(server->nodes().find("Vormel microphone"), std::string::npos) << server->nodes();
  // The session is still served.
  ASSERT_TRUE(v.send({{"type", "audio-stop"}}));
  auto off = v.nextJSON("audio");
  ASSERT_TRUE(off) << v.lastError;
  EXPECT_EQ(off->value("state", ""), "off");
}

}  // namespace
}  // namespace vormel
