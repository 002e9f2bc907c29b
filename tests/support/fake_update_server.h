#pragma once
// A fake update server on 127.0.0.1: GET /api/version answers a manifest signed
// with an Ed25519 key made when the server starts, GET /download/<name> answers
// the scripted downloads in turn (the last one repeats). Requests are recorded.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "support/loopback_server.h"

namespace qv::testing {

struct FakeDownload {
  int status = 200;
  std::string body;
};

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  std::string base_url() const;
  // The key the manifests are signed with, URL-safe Base64 of 32 bytes.
  std::string public_key() const { return public_key_; }
  // URL-safe Base64 (padded) of the signature over the canonical form of `fields`.
  std::string sign(const Json& fields) const;

  // The manifest served next: `fields` plus a signature over its signed keys,
  // unless `signature` is given (served as it is).
  void set_manifest(Json fields);
  void set_raw_manifest(std::string body);
  void set_downloads(std::vector<FakeDownload> downloads);

  std::vector<std::string> requests() const;  // path and query of each request

 private:
  std::string private_key_;
  std::string public_key_;
  mutable std::mutex mutex_;
  std::string manifest_body_;
  std::vector<FakeDownload> downloads_;
  std::size_t next_download_ = 0;
  std::vector<std::string> requests_;
  std::unique_ptr<LoopbackServer> server_;  // last: it stops before the state goes
};

}  // namespace qv::testing
