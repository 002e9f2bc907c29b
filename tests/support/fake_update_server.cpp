#include "support/fake_update_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "foundation/secret_store.h"
#include "shell/runtime_security.h"

namespace qv::testing {

namespace {

std::string urlsafe_base64(const unsigned char* bytes, std::size_t size) {
  return foundation::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), size),
                                   true);
}

}  // namespace

FakeUpdateServer::FakeUpdateServer() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1) {
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(context);
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  EVP_PKEY_get_raw_private_key(key, raw, &length);
  private_key_.assign(reinterpret_cast<char*>(raw), length);
  length = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &length);
  public_key_ = urlsafe_base64(raw, length);
  EVP_PKEY_free(key);

  server_ = std::make_unique<LoopbackServer>([this](httplib::Server& server) {
    server.Get("/api/version",
               [this](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 requests_.push_back(request.target);
                 response.set_content(manifest_body_, "application/json");
               });
    server.Get(R"(/download/.*)", [this](const httplib::Request& request,
                                         httplib::Response& response) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.target);
      if (downloads_.empty()) {
        response.status = 404;
        return;
      }
      const FakeDownload& download = downloads_[std::min(next_download_, downloads_.size() - 1)];
      ++next_download_;
      response.status = download.status;
      response.set_content(download.body, "application/octet-stream");
    });
  });
}

FakeUpdateServer::~FakeUpdateServer() { server_->stop(); }

std::string FakeUpdateServer::base_url() const { return server_->base_url(); }

std::string FakeUpdateServer::sign(const Json& fields) const {
  const std::string payload = shell::canonical_payload(fields);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key_.data()),
      private_key_.size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  bool ok =
      key && context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(context, signature, &length,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return urlsafe_base64(signature, length);
}

void FakeUpdateServer::set_manifest(Json fields) {
  if (!fields.contains("signature"))
    fields["signature"] = sign(shell::signed_manifest_fields(fields));
  set_raw_manifest(foundation::to_json_text(fields, foundation::kCompactJson));
}

void FakeUpdateServer::set_raw_manifest(std::string body) {
  std::lock_guard lock(mutex_);
  manifest_body_ = std::move(body);
}

void FakeUpdateServer::set_downloads(std::vector<FakeDownload> downloads) {
  std::lock_guard lock(mutex_);
  downloads_ = std::move(downloads);
  next_download_ = 0;
}

std::vector<std::string> FakeUpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace qv::testing
