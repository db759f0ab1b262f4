/*
 * Builds a session's table of type-erased feature records from factories, then finds records by
 * scanning for their type.
 */
#include "host/session_port.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/log.h"

namespace vormel::host {
namespace {

std::string typeName(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  // The demangled buffer is malloc'd, so name copies it first; on failure it is null, which free
  // accepts.
  std::free(demangled);
  return name;
}

}  // namespace

FeatureStates::FeatureStates(const std::vector<Factory>& factories) {
  slots_.reserve(factories.size());
  for (Factory make : factories) {
    Slot slot = make();
    // Checked before the push, so a new slot cannot match itself.
    if (lookup(slot.type) != nullptr) VFATAL("session state {} made twice", typeName(slot.type));
    slots_.push_back(std::move(slot));
  }
}

void* FeatureStates::lookup(std::type_index type) const {
  for (const Slot& s : slots_) {
    if (s.type == type) return s.state.get();
  }
  // A miss is normal here: the constructor and tryGet rely on null, while find aborts.
  return nullptr;
}

void* FeatureStates::find(std::type_index type) const {
  void* p = lookup(type);
  if (p == nullptr) VFATAL("session state {} missing: no feature of this session keeps it", typeName(type));
  return p;
}

}  // namespace vormel::host
