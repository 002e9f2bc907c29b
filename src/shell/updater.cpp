#include "shell/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/text.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::ValueError;

namespace {

constexpr std::size_t kChunkBytes = 1024 * 1024;
// The whole installer is held once in memory before it is written.
constexpr std::size_t kMaxInstallerBytes = std::size_t{1} << 30;

long long now_ms(const UpdaterEnv& env) {
  return static_cast<long long>(std::floor(env.clock->now() * 1000.0));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::string* text_field(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

struct UrlParts {
  std::string scheme, authority, path, query, fragment;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    parts.query = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    parts.scheme = std::string(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
    auto slash = rest.find('/');
    parts.authority = std::string(rest.substr(0, slash));
    parts.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  } else {
    parts.path = std::string(rest);
  }
  return parts;
}

std::string host_of(const std::string& authority) {
  std::string host =
      authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, bad escapes stay as they are.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      std::string key = form_decode(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : form_decode(item.substr(eq + 1));
      bool found = false;
      for (auto& field : fields) {
        if (field.first == key) {
          field.second = value;  // the last value wins, at the key's first place
          found = true;
          break;
        }
      }
      if (!found) fields.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return fields;
}

void set_field(std::vector<std::pair<std::string, std::string>>& fields, const std::string& key,
               std::string value) {
  for (auto& field : fields) {
    if (field.first == key) {
      field.second = std::move(value);
      return;
    }
  }
  fields.emplace_back(key, std::move(value));
}

std::optional<double> expiry_epoch(const Json& value) {
  if (value.is_number() && !value.is_boolean()) {
    double v = value.get<double>();
    if (std::isfinite(v)) return v;
    return std::nullopt;
  }
  if (value.is_string()) return foundation::parse_iso_time(value.get_ref<const std::string&>());
  return std::nullopt;
}

foundation::HttpResponse get(const UpdaterEnv& env, const std::string& url, double timeout,
                             bool binary) {
  foundation::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Cache-Control", "no-store, no-cache"}, {"Pragma", "no-cache"}};
  if (binary) request.headers.emplace_back("Accept", "application/octet-stream");
  request.headers.emplace_back("User-Agent", std::string(kUpdaterUserAgent));
  request.connect_timeout_seconds = timeout;
  request.read_timeout_seconds = timeout;
  if (binary) request.max_body_bytes = kMaxInstallerBytes;
  foundation::HttpResponse response = env.http->send(request);
  if (response.status < 200 || response.status >= 300) {
    throw foundation::HttpStatusError(response.status,
                                      fmt::format("HTTP Error {}", response.status));
  }
  return response;
}

// A folder only this user can enter, made fresh for one download.
fs::path make_private_folder(const fs::path& temp_root) {
  std::string pattern = (temp_root / "quorvantis-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    int error = errno;
    throw foundation::OsError(
        fmt::format("无法创建更新临时目录: {} ({})", temp_root.string(), std::strerror(error)),
        error);
  }
  return fs::path(pattern);
}

void write_exclusive(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    throw foundation::OsError(
        fmt::format("无法写入更新文件: {} ({})", path.string(), std::strerror(error)), error);
  }
  int error = 0;
  for (std::size_t at = 0; at < bytes.size() && error == 0;) {
    std::size_t chunk = std::min(kChunkBytes, bytes.size() - at);
    ssize_t n = ::write(fd, bytes.data() + at, chunk);
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    at += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    throw foundation::OsError(
        fmt::format("无法写入更新文件: {} ({})", path.string(), std::strerror(error)), error);
  }
}

}  // namespace

std::string current_version(const fs::path& root) { return foundation::product_version(root); }

std::array<long long, 3> version_key(std::string_view text) {
  std::string lowered = lower_ascii(text);
  std::string_view rest = lowered;
  rest = rest.substr(0, rest.find('-'));
  std::array<long long, 3> key{0, 0, 0};
  std::size_t index = 0, start = 0;
  while (index < 3) {
    std::size_t end = rest.find('.', start);
    std::string_view part =
        rest.substr(start, end == std::string_view::npos ? rest.size() - start : end - start);
    long long value = 0;
    const char* first = part.data();
    const char* last = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    bool whole = !part.empty() && ec == std::errc() && ptr == last && value >= 0;
    key[index++] = whole ? value : 0;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key;
}

bool safe_version_text(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool allowed_update_url(std::string_view url) {
  UrlParts parts = split_url(url);
  std::string scheme = lower_ascii(parts.scheme);
  std::string host = lower_ascii(host_of(parts.authority));
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};  // only a literal 127.x.y.y address, not a name that starts so
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

Json fetch_manifest(const UpdaterEnv& env, std::string_view server, double timeout) {
  std::string base(server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!allowed_update_url(base)) throw ValueError("更新服务器地址必须使用HTTPS");
  std::string url = fmt::format("{}/api/version?request_time={}", base, now_ms(env));
  foundation::HttpResponse response = get(env, url, timeout, false);

  Json manifest = foundation::parse_json(response.body);
  if (!manifest.is_object() || !text_field(manifest, "version") ||
      !text_field(manifest, "sha256") || !text_field(manifest, "download_url")) {
    throw ValueError("更新清单格式无效");
  }
  Json signature = manifest.contains("signature") ? manifest["signature"] : Json("");
  if (!verify_manifest_signature(signed_manifest_fields(manifest), signature, env.public_key)) {
    throw ValueError("更新清单签名无效，请从官方网站重新获取");
  }
  // Checked after the signature, so these refusals speak only of signed values.
  if (!safe_version_text(*text_field(manifest, "version"))) throw ValueError("更新清单格式无效");
  if (auto product = manifest.find("product");
      product != manifest.end() && !product->is_null() &&
      !(product->is_string() && product->get_ref<const std::string&>() == kProductName)) {
    throw ValueError("更新清单不属于本产品");
  }
  if (auto expires = manifest.find("expires_at");
      expires != manifest.end() && !expires->is_null()) {
    std::optional<double> at = expiry_epoch(*expires);
    if (!at) throw ValueError("更新清单格式无效");
    if (*at <= env.clock->now()) throw ValueError("更新清单已过期，请稍后重试");
  }
  if (!allowed_update_url(*text_field(manifest, "download_url"))) {
    throw ValueError("更新下载地址必须使用HTTPS");
  }
  return manifest;
}

std::string download_url_for_attempt(std::string_view url, std::string_view version,
                                     std::string_view expected_sha256, int attempt,
                                     long long time_ms) {
  UrlParts parts = split_url(url);
  auto fields = parse_query(parts.query);
  set_field(fields, "qv_version", std::string(version));
  set_field(fields, "qv_sha256", std::string(expected_sha256.substr(0, 16)));
  set_field(fields, "qv_attempt", std::to_string(attempt));
  set_field(fields, "qv_time", std::to_string(time_ms));
  std::string out =
      parts.scheme.empty() ? parts.path : parts.scheme + "://" + parts.authority + parts.path;
  out += "?" + foundation::form_encode(fields);
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

fs::path download_verified(const UpdaterEnv& env, const Json& manifest, double timeout) {
  const std::string* version = manifest.is_object() ? text_field(manifest, "version") : nullptr;
  const std::string* digest = manifest.is_object() ? text_field(manifest, "sha256") : nullptr;
  const std::string* url = manifest.is_object() ? text_field(manifest, "download_url") : nullptr;
  if (!version || !digest || !url || !safe_version_text(*version)) {
    throw ValueError("更新清单格式无效");
  }
  if (!allowed_update_url(*url)) throw ValueError("更新下载地址必须使用HTTPS");
  const std::string expected = lower_ascii(*digest);
  long long expected_size = 0;
  if (auto size = manifest.find("size"); size != manifest.end() && size->is_number_integer()) {
    expected_size = size->get<long long>();
  }

  const fs::path folder = make_private_folder(env.temp_root);
  const fs::path destination = folder / ("Quorvantis_Setup_" + *version + ".exe");
  const fs::path temporary = folder / ("Quorvantis_Setup_" + *version + ".download");
  std::string actual;
  try {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      try {
        std::string attempt_url =
            download_url_for_attempt(*url, *version, expected, attempt, now_ms(env));
        foundation::HttpResponse response = get(env, attempt_url, timeout, true);
        write_exclusive(temporary, response.body);
        actual = foundation::sha256_hex(response.body);
        bool size_ok =
            expected_size == 0 || static_cast<long long>(response.body.size()) == expected_size;
        if (actual == expected && size_ok) {
          fs::rename(temporary, destination);
          return destination;
        }
      } catch (const std::exception&) {
        fs::remove(temporary, ignored);
        if (attempt == 2) throw;
      }
    }
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw ValueError(
        fmt::format("安装包校验不一致（期望{}，实际{}），可能读取到代理缓存；请稍后重试更新",
                    expected.substr(0, 12), actual.substr(0, 12)));
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
}

void launch_installer(const fs::path& path, const InstallerStart& start) {
  std::error_code error;
  if (!start || !fs::is_regular_file(path, error)) throw ValueError("更新安装程序不可用");
  start(path);
}

InstallerStart installer_start_through(foundation::ProcessControl& processes) {
  return [&processes](const fs::path& path) {
    bool started = false;
    try {
      started = processes.start(path);
    } catch (const std::exception&) {
      started = false;
    }
    if (!started) throw ValueError("更新安装程序不可用");
  };
}

InstallerStart installer_start_for_platform(InstallerStart start, bool installer_platform) {
  if (installer_platform) return start;
  return [](const fs::path&) { throw ValueError("更新安装程序不可用"); };
}

std::string version_info_text(std::string_view current_version, UpdateCheck check) {
  std::string text = "当前版本：" + std::string(current_version) + "\n";
  switch (check) {
    case UpdateCheck::NotConfigured:
      return text + "未配置更新服务器，无法检查新版本。";
    case UpdateCheck::Unanswered:
      return text + "暂时无法确认是否有新版本，请稍后重试。";
    case UpdateCheck::Answered:
      break;
  }
  return text + "当前已是最新版本。";
}

}  // namespace qv::shell
