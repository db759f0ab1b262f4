#include "host/router.h"

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/log.h"
#include "host/session.h"

namespace vormel::host {

void Route::run(Session& s, Incoming m) const {
  if (handleVideo != nullptr) {
    handleVideo(s.video(), m);
  } else if (handle != nullptr) {
    handle(s, m);
  }
}

void MessageRouter::add(std::string type, Route route) {
  if (routes_.contains(type)) VFATAL("message type {} routed twice", type);
  routes_.emplace(std::move(type), std::move(route));
}

void MessageRouter::add(std::string_view feature, std::span<const RouteEntry> entries) {
  for (const RouteEntry& e : entries) {
    add(std::string(e.type), Route{std::string(feature), e.mode, e.handle, e.handleVideo});
  }
}

const Route* MessageRouter::find(std::string_view type) const {
  auto it = routes_.find(std::string(type));
  return it == routes_.end() ? nullptr : &it->second;
}

bool MessageRouter::dispatch(Session& s, std::string_view payload) const {
  auto obj = parseObject(payload);
  if (!obj) return false;
  auto type = messageType(*obj);
  if (!type) return false;
  const Route* r = find(*type);
  if (r == nullptr) return false;
  // Incoming refers to locals of this call, so a handler that starts a task must copy what the
  // task needs.
  r->run(s, Incoming{*type, *obj, payload});
  return true;
}

}  // namespace vormel::host
