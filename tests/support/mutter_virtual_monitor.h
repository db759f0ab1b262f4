// A monitor added to a running headless Mutter, as a second screen plugged
// in would be: a screen-cast session of the test's own asks for a virtual
// monitor (RecordVirtual) and consumes its stream, which is what makes Mutter
// add the monitor; destroying the object removes it again. Needs the Wayland
// back ends (PipeWireStream) and sd-bus, and the fixture's environment in
// the test process (MutterFixture::applyEnv) for PipeWire.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/wayland/pipewire_stream.h"
#include "support/mutter_fixture.h"

namespace vormel::testing {

// A second screen-cast session of the test's own asks Mutter for a virtual
// monitor (RecordVirtual) and consumes its stream, which makes the monitor
// appear while the back end streams the first one.
class VirtualMonitor {
 public:
  explicit VirtualMonitor(const MutterFixture& f) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, f.busAddress().c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const char* path = nullptr;
    if (sd_bus_call_method(bus_, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                           "org.gnome.Mutter.ScreenCast", "CreateSession", &err, &reply, "a{sv}", 0) < 0 ||
        sd_bus_message_read(reply, "o", &path) < 0) {
      error_ = err.message != nullptr ? err.message : "CreateSession";
      sd_bus_error_free(&err);
      sd_bus_message_unref(reply);
      return;
    }
    session_ = path;
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (sd_bus_call_method(bus_, "org.gnome.Mutter.ScreenCast", session_.c_str(),
                           "org.gnome.Mutter.ScreenCast.Session", "RecordVirtual", &err, &reply, "a{sv}", 0) < 0 ||
        sd_bus_message_read(reply, "o", &path) < 0) {
      error_ = err.message != nullptr ? err.message : "RecordVirtual";
      sd_bus_error_free(&err);
      sd_bus_message_unref(reply);
      return;
    }
    stream_ = path;
    sd_bus_message_unref(reply);
    sd_bus_match_signal(bus_, nullptr, nullptr, stream_.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
                        "PipeWireStreamAdded", &VirtualMonitor::onNode, this);
    if (sd_bus_call_method(bus_, "org.gnome.Mutter.ScreenCast", session_.c_str(),
                           "org.gnome.Mutter.ScreenCast.Session", "Start", &err, nullptr, "") < 0) {
      error_ = err.message != nullptr ? err.message : "Start";
      sd_bus_error_free(&err);
      return;
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); node_ == 0 && std::chrono::steady_clock::now() < until;) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 100000);
    }
    if (node_ == 0) {
      error_ = "no node for the virtual stream";
      return;
    }
    platform::wayland::PipeWireStreamOptions po;
    po.name = "vormel-test-virtual";
    auto pw = platform::wayland::PipeWireStream::open(-1, node_, po);
    if (!pw) {
      error_ = pw.error().message();
      return;
    }
    consumer_ = std::move(*pw);
  }
  ~VirtualMonitor() {
    consumer_.reset();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return consumer_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  static int onNode(sd_bus_message* m, void* userdata, sd_bus_error*) {
    sd_bus_message_read(m, "u", &static_cast<VirtualMonitor*>(userdata)->node_);
    return 0;
  }
  sd_bus* bus_ = nullptr;
  std::string session_, stream_, error_;
  uint32_t node_ = 0;
  std::unique_ptr<platform::wayland::PipeWireStream> consumer_;
};

}  // namespace vormel::testing
