// The command line: options with one or two leading dashes, "-name=value" or
// "-name value"; boolean options take no value (or "=true"/"=false").
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vormel {

struct Options {
  bool install = false;
  bool remove = false;
  bool restart = false;
  bool daemon = false;
  bool worker = false;
  std::string addr = "0.0.0.0:8080";
  int64_t uid = 0;
  std::string backend = "auto";  // auto, x11 or synthetic
  bool help = false;             // -h / -help: print the usage and exit 0
  bool showPassword = false;     // print the settings' password and exit
  bool fingerprint = false;      // print the TLS certificate's fingerprint and exit
  bool showAddress = false;      // print the addresses, fingerprint and host ID and exit
  std::vector<std::string> rest;  // arguments after the options
};

Result<Options> parseOptions(const std::vector<std::string>& args);
// Each option with its help text, as printed on standard error.
std::string usageText(const std::string& program);

}  // namespace vormel
