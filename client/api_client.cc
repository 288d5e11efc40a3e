// Tested by tests/client/api_client_test.cc.
#include "client/api_client.h"

#include "app/build_config.h"

namespace quav {

APIClient::APIClient(RunLogger* logger, std::string base_url)
    : base_url_(base_url.empty() ? kDefaultServerURL : std::move(base_url)),
      logger_(logger) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Error APIClient::Health() { return Error{"server health probe not built yet"}; }

}  // namespace quav
