/*
 * Defines the shared settings object and builds the server's base URL.
 */
#include "vorn/options.h"

Options options;

std::string serverEndpointFor(const std::string& host) {
  return "http://" + host + ":" + std::to_string(kMessageServerPort);
}
