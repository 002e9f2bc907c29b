#include "support/fake_exchange.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <httplib.h>

#include "foundation/text.h"

namespace qv::testing {

namespace fd = qv::foundation;

std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.empty()) return out;
  for (const std::string& part : fd::split(text, "&")) {
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string::npos)
      out.emplace_back(url_decode(part), "");
    else
      out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
  }
  return out;
}

std::string ExchangeRequest::header(const std::string& name) const {
  auto it = headers.find(fd::ascii_lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> ExchangeRequest::form() const {
  return parse_form(method == "GET" || method == "DELETE" ? query : body);
}

std::string ExchangeRequest::field(const std::string& name) const {
  for (const auto& [key, value] : form())
    if (key == name) return value;
  return {};
}

bool ExchangeRequest::has_field(const std::string& name) const {
  for (const auto& [key, value] : form())
    if (key == name) return true;
  return false;
}

bool RequestHold::wait_until_held(double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return held_ > 0; });
}

void RequestHold::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

void RequestHold::hold(double seconds) {
  std::unique_lock lock(mutex_);
  ++held_;
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return open_; });
}

FakeExchangeServer::FakeExchangeServer(int hosts, fd::Clock& clock)
    : clock_(clock), host_count_(hosts) {}

FakeExchangeServer::~FakeExchangeServer() { stop(); }

void FakeExchangeServer::stop() {
  for (auto& server : servers_) server->stop();
}

void FakeExchangeServer::route(const std::string& method, const std::string& path,
                               Handler handler) {
  routes_[method + " " + path] = std::move(handler);
}

void FakeExchangeServer::start() {
  for (int host = 0; host < host_count_; ++host) {
    servers_.push_back(std::make_unique<LoopbackServer>([this, host](httplib::Server& server) {
      auto handler = [this, host](const httplib::Request& req, httplib::Response& res) {
        serve(host, req, res);
      };
      server.Get(".*", handler);
      server.Post(".*", handler);
      server.Delete(".*", handler);
      server.Put(".*", handler);
    }));
  }
}

std::vector<std::string> FakeExchangeServer::base_urls() const {
  std::vector<std::string> out;
  for (const auto& server : servers_) out.push_back(server->base_url());
  return out;
}

void FakeExchangeServer::stop_host(int host) {
  servers_.at(static_cast<std::size_t>(host))->stop();
}

void FakeExchangeServer::inject(const std::string& path, Fault fault) {
  std::lock_guard lock(meta_mutex_);
  faults_[path].push_back(std::move(fault));
}

void FakeExchangeServer::clear_faults(const std::string& path) {
  std::lock_guard lock(meta_mutex_);
  faults_.erase(path);
}

std::vector<ExchangeRequest> FakeExchangeServer::journal() const {
  std::lock_guard lock(meta_mutex_);
  return journal_;
}

std::vector<ExchangeRequest> FakeExchangeServer::requests(const std::string& path,
                                                          const std::string& method) const {
  std::vector<ExchangeRequest> out;
  for (const ExchangeRequest& r : journal())
    if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
  return out;
}

void FakeExchangeServer::clear_journal() {
  std::lock_guard lock(meta_mutex_);
  journal_.clear();
}

long long FakeExchangeServer::server_ms() const {
  std::lock_guard lock(meta_mutex_);
  return static_cast<long long>(std::floor(clock_.now() * 1000.0)) + skew_ms_;
}

void FakeExchangeServer::set_skew_ms(long long skew) {
  std::lock_guard lock(meta_mutex_);
  skew_ms_ = skew;
}

void FakeExchangeServer::serve(int host, const httplib::Request& req, httplib::Response& res) {
  ExchangeRequest rec;
  rec.host = host;
  rec.method = req.method;
  std::string target = req.target.empty() ? req.path : req.target;
  std::size_t q = target.find('?');
  rec.path = target.substr(0, q);
  rec.query = q == std::string::npos ? "" : target.substr(q + 1);
  rec.body = req.body;
  for (const auto& [name, value] : req.headers) rec.headers[fd::ascii_lower(name)] = value;

  std::optional<Fault> fault;
  {
    std::lock_guard lock(meta_mutex_);
    journal_.push_back(rec);
    auto it = faults_.find(rec.path);
    if (it != faults_.end()) {
      for (auto f = it->second.begin(); f != it->second.end(); ++f) {
        if ((f->host < 0 || f->host == host) && (f->method.empty() || f->method == rec.method)) {
          if (f->skip > 0) {
            --f->skip;
            break;
          }
          fault = *f;
          if (--f->times <= 0) it->second.erase(f);
          break;
        }
      }
    }
  }
  ExchangeReply reply;
  if (fault && !fault->after_handling && !fault->hold) {
    reply = {fault->status, fault->body, fault->headers};
  } else {
    auto route = routes_.find(rec.method + " " + rec.path);
    if (route == routes_.end()) {
      reply = {404, "{\"msg\":\"no such endpoint\"}", {}};
    } else {
      reply = route->second(rec);
    }
    if (fault && fault->hold) {
      fault->hold->hold();
    } else if (fault) {
      reply = {fault->status, fault->body, fault->headers};
    }
  }
  if (const double delay = answer_delay(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, "application/json");
}

void FakeExchangeServer::set_answer_delay(double seconds) {
  std::lock_guard lock(meta_mutex_);
  answer_delay_seconds_ = seconds;
}

double FakeExchangeServer::answer_delay() const {
  std::lock_guard lock(meta_mutex_);
  return answer_delay_seconds_;
}

Json read_held_across(FakeExchangeServer& fake, const std::string& path,
                                  const std::function<Json()>& read, const std::function<void()>& act) {
  auto hold = std::make_shared<RequestHold>();
  Fault held;
  held.method = "GET";
  held.hold = hold;
  fake.inject(path, held);
  Json early;
  std::exception_ptr read_failed, act_failed;
  std::thread reader([&] {
    try {
      early = read();
    } catch (...) {
      read_failed = std::current_exception();
    }
  });
  if (!hold->wait_until_held()) act_failed = std::make_exception_ptr(std::runtime_error("the read never reached " + path));
  if (!act_failed) {
    try {
      act();
    } catch (...) {
      act_failed = std::current_exception();
    }
  }
  hold->open();
  reader.join();
  if (act_failed) std::rethrow_exception(act_failed);
  if (read_failed) std::rethrow_exception(read_failed);
  return early;
}

}  // namespace qv::testing
