#pragma once
// A plain-HTTP client over cpp-httplib for tests against the fakes on
// 127.0.0.1, with the failure kinds of foundation::HttpClient.
#include <memory>

#include "foundation/http_client.h"

namespace qv::testing {

class FeedHttpClient : public foundation::HttpClient {
 public:
  foundation::HttpResponse send(const foundation::HttpRequest& request) override;
};

std::shared_ptr<foundation::HttpClient> make_feed_http_client();

}  // namespace qv::testing
