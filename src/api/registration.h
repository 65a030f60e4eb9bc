/*
 * Declares the handler that passes registrations to a registry it holds by reference, so the
 * registry must outlive the handler.
 */
#pragma once
// RegisterScanner, "/api/v2/collector/scnregsiter": an agent announces itself.

#include "listener/registry.h"
#include "rest/rest.h"

namespace api {

class RegisterScannerHandler : public rest::RestHandler {
  public:
    explicit RegisterScannerHandler(listener::Registry& registry) : registry_(registry) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    listener::Registry& registry_;
};

}  // namespace api
