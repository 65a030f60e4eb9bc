#pragma once

#include <memory>

#include "cal/cal.h"
#include "listener/metadata.h"
#include "rest/rest.h"

namespace api {

class FileMetadataBase : public rest::RestHandler {
  public:
    explicit FileMetadataBase(std::shared_ptr<cal::CAL> cal) : CALSession(std::move(cal)) {}
    std::shared_ptr<cal::CAL> CALSession;

  protected:
    errs::Error Serve(rest::ResponseWriter& w, rest::Request& r, listener::APIVersion version);
};

// DetailedData, "/api/v2/collector/detaileddata": agents that send their own ids.
class FileMetadataHandler : public FileMetadataBase {
  public:
    using FileMetadataBase::FileMetadataBase;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override { return Serve(w, r, 1); }
};

// DetailedDataV1, "/api/v1/collector/detaileddata": older agents; ids are made up here.
class FileMetadataV1Handler : public FileMetadataBase {
  public:
    using FileMetadataBase::FileMetadataBase;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override { return Serve(w, r, 0); }
};

}  // namespace api
