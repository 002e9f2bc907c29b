#pragma once
// The one error hierarchy. Every error carries the text shown to the user
// (Chinese where a user reads it) as what(). explain_error sorts by these
// types, never by searching digits in a text.
#include <stdexcept>
#include <string>
#include <utility>

namespace qv::foundation {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The type's own name ("ValueError", "KeyError", ...), used where a message is empty.
  virtual const char* type_name() const noexcept { return "Error"; }
};

#define QV_ERROR_TYPE(Name, Base)                                        \
  class Name : public Base {                                             \
   public:                                                               \
    using Base::Base;                                                    \
    const char* type_name() const noexcept override { return #Name; }    \
  }

// A bad argument or value (also the base of plan and package refusals).
QV_ERROR_TYPE(ValueError, Error);
// A required key is missing or null.
QV_ERROR_TYPE(KeyError, Error);
// A value of the wrong kind.
QV_ERROR_TYPE(TypeError, Error);
// JSON text that does not parse.
QV_ERROR_TYPE(JsonDecodeError, ValueError);

// An operating-system failure; errno is kept so the kind is known without parsing text.
class OsError : public Error {
 public:
  OsError(const std::string& message, int error_number = 0)
      : Error(message), errno_(error_number) {}
  int error_number() const noexcept { return errno_; }
  bool not_found() const noexcept;
  bool permission_denied() const noexcept;
  bool timed_out() const noexcept;
  const char* type_name() const noexcept override { return "OSError"; }

 private:
  int errno_;
};

// A time-out (an OS error with ETIMEDOUT), also raised by waits that run out.
class TimeoutError : public OsError {
 public:
  explicit TimeoutError(const std::string& message);
  const char* type_name() const noexcept override { return "TimeoutError"; }
};

// The protected settings files could not be sealed, unsealed, read or written.
QV_ERROR_TYPE(SecretStoreError, OsError);

// An HTTP response with an error status (from HttpClient's callers).
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, const std::string& message) : Error(message), status_(status) {}
  int status() const noexcept { return status_; }
  const char* type_name() const noexcept override { return "HTTPError"; }

 private:
  int status_;
};

// A network failure below HTTP: no answer, refused, DNS, TLS, a read that timed out.
class ConnectionError : public Error {
 public:
  enum class Kind { Timeout, Dns, Refused, Tls, TooLarge, Other };
  ConnectionError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* type_name() const noexcept override { return "URLError"; }

 private:
  Kind kind_;
};

// The failure of an AI call; its text starts with a bracketed category.
QV_ERROR_TYPE(ProviderError, Error);
// Every exchange failure. A failure the venue answered carries the venue's own
// code (Binance "-1021", OKX "50102" or a row's sCode; empty when it named none)
// and the HTTP status (0 when no HTTP answer came), so callers decide by them
// and never by searching the text.
class ExchangeAPIError : public Error {
 public:
  explicit ExchangeAPIError(const std::string& message, std::string venue_code = {},
                            int http_status = 0)
      : Error(message), venue_code_(std::move(venue_code)), http_status_(http_status) {}
  const std::string& venue_code() const noexcept { return venue_code_; }
  int http_status() const noexcept { return http_status_; }
  const char* type_name() const noexcept override { return "ExchangeAPIError"; }

 private:
  std::string venue_code_;
  int http_status_;
};
// The safe refusal of a plan, a watch or an AI4 action.
QV_ERROR_TYPE(PlanValidationError, ValueError);
// The refusal of an experience package operation.
QV_ERROR_TYPE(ExperiencePackageError, ValueError);

#undef QV_ERROR_TYPE

}  // namespace qv::foundation
