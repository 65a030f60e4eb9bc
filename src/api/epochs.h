/*
 * Declares the two handlers that change a volume's epochs; both share ownership of the CAL,
 * through which they reach the store.
 */
#pragma once
// The epoch routes: SetEpochHandler, "/api/v2/collector/setepoch", and RemoveEpochHandler,
// "/api/v1/collector/removeepoch".

#include <memory>

#include "cal/cal.h"
#include "rest/rest.h"

namespace api {

class SetEpochHandler : public rest::RestHandler {
  public:
    explicit SetEpochHandler(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

// Removes by volume id alone, whatever epochs the body carries, and sends nothing to the
// aggregator.
class RemoveEpochHandler : public rest::RestHandler {
  public:
    explicit RemoveEpochHandler(std::shared_ptr<cal::CAL> cal) : cal_(std::move(cal)) {}
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override;

  private:
    std::shared_ptr<cal::CAL> cal_;
};

}  // namespace api
