#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "support/fake_update_server.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(ManifestSignature, RfcEightThousandThirtyTwoVectors) {
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    std::string key = unhex(v.key), message = unhex(v.message), signature = unhex(v.signature);
    EXPECT_TRUE(ed25519_verify(key, message, signature)) << v.key;
    std::string flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(ed25519_verify(key, message, flipped)) << v.key;
    EXPECT_FALSE(ed25519_verify(key, message + "x", signature)) << v.key;
  }
}

TEST(ManifestSignature, CanonicalPayloadIsSortedCompactAscii) {
  Json fields = {{"version", "1.2.3"},
                 {"size", 1024},
                 {"product", "量化"},
                 {"download_url", "https://x/a b/\"q\"\t"},
                 {"expires_at", nullptr}};
  EXPECT_EQ(
      canonical_payload(fields),
      R"({"download_url":"https://x/a b/\"q\"\t","expires_at":null,"product":"\u91cf\u5316","size":1024,"version":"1.2.3"})");
  EXPECT_EQ(canonical_payload(Json{{"e", "😀\x01\x7f"}}), R"({"e":"\ud83d\ude00\u0001\u007f"})");
}

TEST(ManifestSignature, SignedFieldsAndRefusals) {
  testing::FakeUpdateServer server;
  Json manifest = {{"version", "2.0.0"},
                   {"sha256", "ab"},
                   {"download_url", "https://h/f"},
                   {"extra", "not signed"}};
  Json fields = signed_manifest_fields(manifest);
  EXPECT_EQ(fields,
            (Json{{"version", "2.0.0"}, {"sha256", "ab"}, {"download_url", "https://h/f"}}));
  std::string signature = server.sign(fields);
  ASSERT_EQ(signature.size(), 88u);
  const std::string key = server.public_key();
  EXPECT_TRUE(verify_manifest_signature(fields, signature, key));

  struct Case {
    const char* name;
    Json fields;
    Json signature;
  };
  std::string unpadded = signature.substr(0, signature.find('='));
  std::string standard_alphabet = signature;
  for (char& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  Json changed = fields;
  changed["version"] = "2.0.1";
  const Case refusals[] = {
      {"no padding", fields, unpadded},
      {"empty", fields, ""},
      {"not text", fields, 5},
      {"not an object", Json::array(), signature},
      {"changed field", changed, signature},
      {"garbage", fields, "@@@@"},
  };
  for (const Case& c : refusals)
    EXPECT_FALSE(verify_manifest_signature(c.fields, c.signature, key)) << c.name;
  if (standard_alphabet != signature) {
    EXPECT_FALSE(verify_manifest_signature(fields, standard_alphabet, key));
  }
  // The built-in key is not the test server's.
  EXPECT_FALSE(verify_manifest_signature(fields, signature));
}

TEST(UpdaterVersions, KeysCompareAsTriples) {
  struct Case {
    const char* text;
    std::array<long long, 3> key;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}}, {"1.2.3-beta", {1, 2, 3}}, {"1.2.3.9", {1, 2, 3}},
      {"v1.2", {0, 2, 0}},  {"1", {1, 0, 0}},          {"", {0, 0, 0}},
      {"1.x.3", {1, 0, 3}}, {"1.2.3-RC1", {1, 2, 3}},  {"10.20.30", {10, 20, 30}}};
  for (const Case& c : cases) EXPECT_EQ(version_key(c.text), c.key) << c.text;
  EXPECT_FALSE(version_key("1.2.3-rc1") > version_key("1.2.3"));
  EXPECT_TRUE(version_key("1.10.0") > version_key("1.9.9"));
}

TEST(UpdaterVersions, CurrentVersionFromProductFile) {
  testing::TempDir root;
  EXPECT_EQ(current_version(root.path()), "0.0.0");
  testing::write_text(root / "product.json", "\xEF\xBB\xBF{\"version\": \"1.4.2\"}");
  EXPECT_EQ(current_version(root.path()), "1.4.2");
  for (const char* text : {"[]", "{\"version\": \"\"}", "{", "{\"name\": \"Q\"}"}) {
    testing::write_text(root / "product.json", text);
    EXPECT_EQ(current_version(root.path()), "0.0.0") << text;
  }
}

TEST(UpdaterUrls, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {{"https://updates.example.com/x", true},
                        {"HTTPS://updates.example.com", true},
                        {"http://updates.example.com/x", false},
                        {"http://127.0.0.1:8080/x", true},
                        {"http://localhost/x", true},
                        {"http://[::1]:9/x", true},
                        {"http://127.0.0.1.evil.example/x", false},
                        {"http://127.1.2.3/x", true},
                        {"ftp://127.0.0.1/x", false},
                        {"file:///tmp/x", false},
                        {"https://", false}};
  for (const Case& c : cases) EXPECT_EQ(allowed_update_url(c.url), c.allowed) << c.url;
}

TEST(UpdaterUrls, AttemptQueryKeepsPlacesAndLastValues) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/dl/setup.exe",
       "https://h/dl/"
       "setup.exe?qv_version=1.2.3&qv_sha256=0123456789abcdef&qv_attempt=2&qv_time=1700"},
      {"https://h/p?a=1&qv_attempt=9&b=&a=3#frag",
       "https://h/"
       "p?a=3&qv_attempt=2&b=&qv_version=1.2.3&qv_sha256=0123456789abcdef&qv_time=1700#frag"},
      {"https://h/p?name=a+b%2Fc",
       "https://h/"
       "p?name=a+b%2Fc&qv_version=1.2.3&qv_sha256=0123456789abcdef&qv_attempt=2&qv_time=1700"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_url_for_attempt(c.url, "1.2.3", "0123456789abcdef0123", 2, 1700), c.expected)
        << c.url;
  }
}

class UpdaterServer : public ::testing::Test {
 protected:
  UpdaterServer() {
    env_.http = foundation::make_http_client();
    env_.clock = &clock_;
    env_.temp_root = temp_.path();
    env_.public_key = server_.public_key();
  }

  Json manifest_for(const std::string& body, std::string version = "1.11.0") {
    return Json{{"product", "Quorvantis"},
                {"version", version},
                {"sha256", foundation::sha256_hex(body)},
                {"size", static_cast<long long>(body.size())},
                {"download_url", server_.base_url() + "/download/setup.exe?channel=stable"},
                {"expires_at", "2026-03-11T00:00:00+00:00"}};
  }

  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  foundation::ManualClock clock_{1773115509.0};
  testing::TempDir temp_;
  testing::FakeUpdateServer server_;
  UpdaterEnv env_;
};

TEST_F(UpdaterServer, FetchesAVerifiedManifest) {
  server_.set_manifest(manifest_for("installer bytes"));
  Json manifest = fetch_manifest(env_, server_.base_url() + "/");
  EXPECT_EQ(manifest["version"], "1.11.0");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0], "/api/version?request_time=1773115509000");

  // Without product and expires_at the signature covers the four other keys.
  Json bare = manifest_for("x");
  bare.erase("product");
  bare.erase("expires_at");
  server_.set_manifest(bare);
  EXPECT_EQ(fetch_manifest(env_, server_.base_url())["sha256"], bare["sha256"]);
}

TEST_F(UpdaterServer, RefusedManifests) {
  Json good = manifest_for("abc");
  Json size_as_text = good;
  size_as_text["signature"] = server_.sign(signed_manifest_fields(good));
  size_as_text["size"] = std::to_string(good["size"].get<long long>());
  Json bad_signature = good;
  bad_signature["signature"] = server_.sign(Json{{"version", "9"}});
  Json expired = good;
  expired["expires_at"] = "2026-03-10T04:00:00Z";
  Json foreign = good;
  foreign["product"] = "Other";
  Json path_version = good;
  path_version["version"] = "../../evil";
  Json plain_http = good;
  plain_http["download_url"] = "http://mirror.example.com/setup.exe";
  Json no_sha = good;
  no_sha.erase("sha256");

  struct Case {
    const char* name;
    Json manifest;
    const char* message;
  };
  const Case cases[] = {
      {"size as text", size_as_text, "更新清单签名无效，请从官方网站重新获取"},
      {"bad signature", bad_signature, "更新清单签名无效，请从官方网站重新获取"},
      {"expired", expired, "更新清单已过期，请稍后重试"},
      {"foreign product", foreign, "更新清单不属于本产品"},
      {"unsafe version", path_version, "更新清单格式无效"},
      {"plain http download", plain_http, "更新下载地址必须使用HTTPS"},
      {"no digest", no_sha, "更新清单格式无效"},
  };
  for (const Case& c : cases) {
    server_.set_manifest(c.manifest);
    EXPECT_EQ(error_of([&] { fetch_manifest(env_, server_.base_url()); }), c.message) << c.name;
  }
  server_.set_raw_manifest("[1, 2]");
  EXPECT_EQ(error_of([&] { fetch_manifest(env_, server_.base_url()); }), "更新清单格式无效");
  EXPECT_EQ(error_of([&] { fetch_manifest(env_, "http://updates.example.com"); }),
            "更新服务器地址必须使用HTTPS");
}

TEST_F(UpdaterServer, DownloadsAndVerifiesIntoAPrivateFolder) {
  const std::string body(3 * 1024 * 1024 + 17, 'q');
  server_.set_downloads({{200, body}});
  fs::path installer = download_verified(env_, manifest_for(body));
  EXPECT_EQ(installer.filename(), "Quorvantis_Setup_1.11.0.exe");
  EXPECT_EQ(testing::read_text(installer), body);
  EXPECT_EQ(installer.parent_path().parent_path(), temp_.path());
  struct stat info {};
  ASSERT_EQ(::stat(installer.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(installer.parent_path() / "Quorvantis_Setup_1.11.0.download"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "/download/setup.exe?channel=stable&qv_version=1.11.0&qv_sha256=" +
                             foundation::sha256_hex(body).substr(0, 16) +
                             "&qv_attempt=1&qv_time=1773115509000");
}

TEST_F(UpdaterServer, StaleThenGoodPassesOnTheSecondAttempt) {
  server_.set_downloads({{200, "stale cached file"}, {200, "fresh"}});
  fs::path installer = download_verified(env_, manifest_for("fresh"));
  EXPECT_EQ(testing::read_text(installer), "fresh");
  EXPECT_NE(server_.requests().back().find("qv_attempt=2"), std::string::npos);
}

TEST_F(UpdaterServer, TwoMismatchesOrTwoFailuresLeaveNothing) {
  const std::string good = "good";
  const std::string expected = foundation::sha256_hex(good);
  server_.set_downloads({{200, "bad one"}, {200, "bad two"}});
  EXPECT_EQ(error_of([&] { download_verified(env_, manifest_for(good)); }),
            "安装包校验不一致（期望" + expected.substr(0, 12) + "，实际" +
                foundation::sha256_hex("bad two").substr(0, 12) +
                "），可能读取到代理缓存；请稍后重试更新");

  // The right bytes with the wrong size are a mismatch too.
  Json sized = manifest_for(good);
  sized["size"] = 999;
  server_.set_downloads({{200, good}});
  EXPECT_NE(error_of([&] { download_verified(env_, sized); }).find("安装包校验不一致"),
            std::string::npos);

  server_.set_downloads({{404, ""}});
  try {
    download_verified(env_, manifest_for(good));
    ADD_FAILURE() << "a 404 download passed";
  } catch (const foundation::HttpStatusError& error) {
    EXPECT_EQ(error.status(), 404);
  }
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST(UpdaterInstaller, StartsExactlyTheVerifiedFile) {
  testing::TempDir root;
  std::vector<fs::path> started;
  InstallerStart start = [&](const fs::path& path) { started.push_back(path); };
  fs::path missing = root / "Quorvantis_Setup_1.0.exe";
  try {
    launch_installer(missing, start);
    ADD_FAILURE() << "a missing installer started";
  } catch (const foundation::ValueError& error) {
    EXPECT_STREQ(error.what(), "更新安装程序不可用");
  }
  testing::write_text(missing, "MZ");
  EXPECT_THROW(launch_installer(missing, nullptr), foundation::ValueError);
  launch_installer(missing, start);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], missing);

  // Through the platform's process layer: exactly that file, once.
  testing::RecordingProcessControl processes;
  launch_installer(missing, installer_start_through(processes));
  EXPECT_EQ(processes.starts(), (std::vector<fs::path>{missing}));
}

// A verified installer is a Windows setup program: elsewhere it cannot replace
// this program, so the start refuses and nothing is run.
TEST(UpdaterInstaller, OnlyAWindowsBuildStartsTheInstaller) {
  testing::TempDir root;
  const fs::path installer = root / "Quorvantis_Setup_1.0.exe";
  testing::write_text(installer, "MZ");
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows" : "elsewhere");
    std::vector<fs::path> started;
    const InstallerStart start =
        installer_start_for_platform([&](const fs::path& path) { started.push_back(path); }, windows);
    if (windows) {
      launch_installer(installer, start);
      EXPECT_EQ(started, (std::vector<fs::path>{installer}));
      continue;
    }
    try {
      launch_installer(installer, start);
      ADD_FAILURE() << "an installer started where it cannot update this program";
    } catch (const foundation::ValueError& error) {
      EXPECT_STREQ(error.what(), "更新安装程序不可用");
    }
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(fs::is_regular_file(installer)) << "the verified file stays";
  }
  // This build is a Linux one: its default start refuses too.
  std::vector<fs::path> started;
  EXPECT_THROW(launch_installer(installer, installer_start_for_platform(
                                               [&](const fs::path& path) { started.push_back(path); })),
               foundation::ValueError);
  EXPECT_TRUE(started.empty());
}

// "Latest" is a claim only an answered check may make.
TEST(UpdaterVersions, VersionInfoSaysLatestOnlyAfterAnAnsweredCheck) {
  const std::pair<UpdateCheck, const char*> cases[] = {
      {UpdateCheck::NotConfigured, "当前版本：1.4.0\n未配置更新服务器，无法检查新版本。"},
      {UpdateCheck::Unanswered, "当前版本：1.4.0\n暂时无法确认是否有新版本，请稍后重试。"},
      {UpdateCheck::Answered, "当前版本：1.4.0\n当前已是最新版本。"},
  };
  for (const auto& [check, text] : cases) EXPECT_EQ(version_info_text("1.4.0", check), text);
}

}  // namespace
}  // namespace qv::shell
