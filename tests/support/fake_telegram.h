#pragma once
// A fake Telegram Bot API on 127.0.0.1: POST /bot<token>/<method>. getUpdates
// serves a queue of updates that honours `offset` (a negative offset gives the
// last updates, as the real service does) and holds a long poll for a short
// while only; every other method answers {"ok":true}. Every request is recorded
// with its form fields or multipart parts, and replies can be scripted in turn
// (an HTTP error, a refusal, a body that is not JSON).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "support/loopback_server.h"

namespace qv::testing {

struct TelegramPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct TelegramCall {
  std::string token;
  std::string method;
  std::string content_type;                   // the request's header
  std::map<std::string, std::string> fields;  // form fields and multipart text parts
  std::string body;                           // a form request's body as sent
  std::vector<TelegramPart> parts;            // multipart parts, in order
};

struct TelegramReply {
  int status = 200;
  std::string body;
};

class FakeTelegram {
 public:
  // `long_poll_cap`: the longest a getUpdates waits for an update, whatever
  // timeout it asks for.
  explicit FakeTelegram(double long_poll_cap = 0.2);
  ~FakeTelegram();
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  std::string base_url() const;

  // Queues an update, numbering it with the next update_id; returns the id.
  std::int64_t push(Json update);
  // Scripted replies for the next requests of `method` ("" for any method), in turn.
  void reply_next(const std::string& method, TelegramReply reply);

  std::vector<TelegramCall> calls() const;
  std::vector<TelegramCall> calls(const std::string& method) const;
  // Waits (up to `seconds`) until `count` requests of `method` came.
  bool wait_for(const std::string& method, std::size_t count, double seconds = 5.0) const;

  // A private or group chat message and a button press, as Telegram sends them.
  static Json message(std::int64_t chat_id, const std::string& chat_type, std::int64_t user_id,
                      const std::string& username, const std::string& text, double date);
  static Json callback(std::int64_t chat_id, const std::string& chat_type, std::int64_t user_id,
                       const std::string& username, const std::string& data);

 private:
  double long_poll_cap_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Json> updates_;
  std::int64_t next_id_ = 700;
  std::vector<std::pair<std::string, TelegramReply>> scripted_;
  std::vector<TelegramCall> calls_;
  std::unique_ptr<LoopbackServer> server_;  // last: it stops before the state goes
};

}  // namespace qv::testing
