#pragma once
// The six routes on which the product's UI reads and changes the scanner settings.

#include <memory>

#include "listener/settings.h"
#include "rest/rest.h"

namespace api {

class SettingsHandler : public rest::RestHandler {
  public:
    explicit SettingsHandler(std::shared_ptr<listener::ScannerSettings> settings)
        : settings_(std::move(settings)) {}

  protected:
    std::shared_ptr<listener::ScannerSettings> settings_;
};

// GetDefaultScannerSettings, "/api/v1/collector/getdefscncfg".
class GetDefaultScannerSettingsHandler : public SettingsHandler {
  public:
    using SettingsHandler::SettingsHandler;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
};

// SetDefaultScannerSettings, "/api/v1/collector/setdefscncfg".
class SetDefaultScannerSettingsHandler : public SettingsHandler {
  public:
    using SettingsHandler::SettingsHandler;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
};

// GetAllScannerConfig, "/api/v1/collector/getallscncfg".
class GetAllScannerConfigHandler : public SettingsHandler {
  public:
    using SettingsHandler::SettingsHandler;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
};

// SetAgentScannerSettings, "/api/v1/collector/setagtscncfg".
class SetAgentScannerSettingsHandler : public SettingsHandler {
  public:
    using SettingsHandler::SettingsHandler;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
};

// GetAgentScannerSettings, "/api/v1/collector/getagtscncfg".
class GetAgentScannerSettingsHandler : public SettingsHandler {
  public:
    using SettingsHandler::SettingsHandler;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
};

// DeleteAgentScannerSettings, "/api/v1/collector/delagtscncfg".
class DeleteAgentScannerSettingsHandler : public SettingsHandler {
  public:
    using SettingsHandler::SettingsHandler;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;
};

}  // namespace api
