/*
 * Turns config.json into a typed Config, gives access to its fields by name, and writes changes
 * back. One table built from QV_CONFIG_FIELDS drives get, set, to_json and the loading, and the
 * convert overload for a field's type decides which JSON values it takes. load() repairs and
 * normalizes the values while they are still JSON and converts them last. SharedConfig hands out
 * immutable snapshots; its commit() checks the changes, writes the file and only then publishes,
 * so memory never runs ahead of the disk.
 */
#include "foundation/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::foundation {

namespace fs = std::filesystem;

namespace {

fs::path executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable link the working directory stands in, so the result then depends on where
  // the program was started.
  if (ec || exe.empty()) return fs::current_path();
  return exe.parent_path();
}

fs::path compute_install_root() {
  fs::path folder = executable_folder();
  std::error_code ec;
  // The error_code form makes a failed check count as "not there" instead of throwing.
  if (fs::exists(folder / "product.json", ec)) return folder;
#ifdef QV_SOURCE_ROOT
  // A build tree holds no product.json; the development run reads the source tree's.
  fs::path source(QV_SOURCE_ROOT);
  if (fs::exists(source, ec)) return source;
#endif
  return folder;
}

fs::path compute_data_root() {
  const char* value = std::getenv("QUORVANTIS_DATA_ROOT");
  // An empty variable counts as unset. A relative one is resolved against the working directory of
  // this moment, and ROOT() keeps the result, so a later change of directory does not move the
  // data.
  if (value != nullptr && *value != '\0') {
    std::error_code ec;
    fs::path absolute = fs::absolute(value, ec);
    return ec ? fs::path(value) : absolute;
  }
  return INSTALL_ROOT();
}

// --- Exact conversions of a JSON value into a field's type. ---

bool is_plain_number(const Json& v) { return v.is_number(); }  // never a boolean in nlohmann

bool convert(const Json& v, long long& out) {
  if (v.is_number_integer()) {
    // An unsigned value above the signed maximum would wrap to a negative number, so it is
    // refused.
    if (v.is_number_unsigned() &&
        v.get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return false;
    }
    out = v.get<long long>();
    return true;
  }
  std::optional<double> d;
  if (v.is_number_float()) d = v.get<double>();
  if (v.is_string()) d = read_number(v);
  // Takes 3.0 as 3 and refuses 3.5. Up to 9.0e15 a double still holds every integer exactly (the
  // limit is 2^53, about 9.007e15), so the cast loses nothing.
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > 9.0e15) return false;
  out = static_cast<long long>(*d);
  return true;
}

bool convert(const Json& v, double& out) {
  if (is_plain_number(v)) {
    out = v.get<double>();
    return true;
  }
  if (v.is_string()) {
    std::optional<double> d = read_number(v);
    if (!d) return false;
    out = *d;
    return true;
  }
  return false;
}

bool convert(const Json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return true;
  }
  if (is_plain_number(v)) {
    double d = v.get<double>();
    // Only 0 and 1 pass as booleans; 2 is refused, not read as true.
    if (d != 0.0 && d != 1.0) return false;
    out = d == 1.0;
    return true;
  }
  if (v.is_string()) {
    std::string t = ascii_lower(trim(v.get<std::string>()));
    if (t != "true" && t != "false") return false;
    out = t == "true";
    return true;
  }
  return false;
}

// Numbers are accepted as text, so an account number written without quotes still loads; booleans,
// null, lists and objects are refused.
bool convert(const Json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  if (v.is_number_integer()) {
    out = to_text(v);
    return true;
  }
  if (v.is_number_float()) {
    out = py_float_text(v.get<double>());
    return true;
  }
  return false;
}

bool convert(const Json& v, fs::path& out) {
  if (!v.is_string()) return false;
  out = fs::path(v.get<std::string>());
  return true;
}

Json field_value(const fs::path& p) { return p.string(); }
Json field_value(long long v) { return v; }
Json field_value(bool v) { return v; }
Json field_value(double v) { return v; }
Json field_value(const std::string& v) { return v; }

// One row per setting. The two function pointers hide the field's C++ type, so code that has only
// a name can still read and write it.
struct FieldInfo {
  std::string_view name;
  bool is_path;
  Json (*get)(const Config&);
  bool (*set)(Config&, const Json&);
};

// Overload resolution on c.field picks the right field_value and convert, so a new setting needs
// only its entry in QV_CONFIG_FIELDS as long as its type has both overloads. The lambdas capture
// nothing, which lets them become plain function pointers.
#define QV_FIELD_INFO(field, kind, def)                           \
  FieldInfo{#field, std::string_view(#kind) == "Path",            \
            [](const Config& c) { return field_value(c.field); }, \
            [](Config& c, const Json& v) { return convert(v, c.field); }},
const FieldInfo kFields[] = {QV_CONFIG_FIELDS(QV_FIELD_INFO)};
#undef QV_FIELD_INFO

const std::unordered_map<std::string_view, const FieldInfo*>& field_index() {
  // Never deleted, so lookups still work while other static objects are destroyed at exit. The
  // keys are views of the names in kFields, which live as long as the program.
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const FieldInfo*>();
    for (const FieldInfo& f : kFields) map->emplace(f.name, &f);
    return map;
  }();
  return *index;
}

const FieldInfo& field_or_throw(std::string_view name) {
  const auto& index = field_index();
  auto it = index.find(name);
  if (it == index.end()) throw KeyError(fmt::format("未知设置项: {}", name));
  return *it->second;
}

// --- Loading steps. ---

bool missing_or_empty(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
}

// Keys whose missing, null or empty value takes the record default (0 and false stay).
constexpr const char* kFilledKeys[] = {
    "martingale_execution_mode",
    "martingale_ai_start_volume",
    "martingale_ai_volume_multiplier",
    "martingale_ai_max_pending_per_side",
    "martingale_ai_direction_mode",
    "martingale_ai_trade_frequency",
    "martingale_ai_single_side_profit_target",
    "martingale_ai_stop_enabled",
    "martingale_ai_trailing_stop_enabled",
    "hybrid_martingale_total_stop_enabled",
    "hybrid_martingale_total_stop_loss",
    "hybrid_martingale_single_side_profit_target",
};

// A money bound of the hybrid ladder: a finite number above 0 and at most a million.
Json bounded_money(const Json& value, double fallback) {
  std::optional<double> d;
  if (!value.is_boolean()) d = read_finite(value);
  // Out of range means the fallback, not the nearest bound: with a fallback of 10, both 0 and
  // 2000000 give 10.
  if (!d || !(*d > 0.0) || *d > 1'000'000.0) return fallback;
  return *d;
}

std::string normalized_code(const Json& value) { return to_lower(trim(to_text(value))); }

// Maps the Chinese and English spellings to two codes; anything unknown falls to "one_way".
std::string direction_mode(const Json& value) {
  std::string t = normalized_code(value);
  if (t == "单向" || t == "单边" || t == "one-way" || t == "one_way") return "one_way";
  if (t == "双向" || t == "双边" || t == "two-way" || t == "two_way") return "two_way";
  return "one_way";
}

std::string martingale_frequency(const Json& value) {
  std::string t = normalized_code(value);
  if (t == "低频") return "low";
  if (t == "中频") return "medium";
  if (t == "高频") return "high";
  if (t == "持续运行") return "continuous";
  if (t == "low" || t == "medium" || t == "high" || t == "continuous") return t;
  // An unknown frequency becomes "medium" and does not make the load fail.
  return "medium";
}

// The unsigned safe-exit target of older files: the conversion must succeed.
double floating_loss_number(const Json& value) {
  // Unlike most settings, an unreadable value here stops the load with an exception and does not
  // fall back to a default.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::optional<double> d = read_number(value);
    if (!d) {
      throw ValueError(
          fmt::format("exit_max_floating_loss不是数字: '{}'", value.get<std::string>()));
    }
    return *d;
  }
  throw TypeError(fmt::format("exit_max_floating_loss必须是数字, 实际为{}", value.type_name()));
}

fs::path under_root(const fs::path& root, const fs::path& p) {
  return p.is_absolute() ? p : root / p;
}

}  // namespace

const fs::path& INSTALL_ROOT() {
  // Computed on the first call and then fixed for the process. ROOT() works the same way and may
  // call this one, but never the reverse, so their first-use initialization cannot form a cycle.
  static const fs::path root = compute_install_root();
  return root;
}

const fs::path& ROOT() {
  static const fs::path root = compute_data_root();
  return root;
}

std::string product_version(const fs::path& install_root) {
  // A missing, unreadable or malformed product.json must not stop the caller, so every failure
  // ends as "0.0.0".
  try {
    Json product = read_json_file(install_root / "product.json");
    if (!product.is_object()) return "0.0.0";
    auto it = product.find("version");
    if (it == product.end()) return "0.0.0";
    std::string version = to_trimmed_text(*it);
    return version.empty() ? "0.0.0" : version;
  } catch (...) {
    return "0.0.0";
  }
}

fs::path Config::default_Path(const char* relative) {
  // Joining an empty text to ROOT() would name the data root itself; an empty path keeps "not set"
  // apart from it.
  if (*relative == '\0') return {};
  return ROOT() / relative;
}

const std::vector<std::string_view>& Config::field_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const FieldInfo& f : kFields) out.push_back(f.name);
    return out;
  }();
  return names;
}

bool Config::is_field(std::string_view name) { return field_index().count(name) > 0; }

Json Config::get(std::string_view name) const { return field_or_throw(name).get(*this); }

void Config::set(std::string_view name, const Json& value) {
  const FieldInfo& field = field_or_throw(name);
  Json given = value;
  // Relative path text is anchored at the data root, while an empty one stays empty. With root
  // /data, "private/a.json" is stored as /data/private/a.json.
  if (field.is_path && value.is_string() && !value.get<std::string>().empty()) {
    given = under_root(ROOT(), fs::path(value.get<std::string>())).string();
  }
  // The converters assign only on success, so a refused value changes nothing.
  if (!field.set(*this, given)) {
    throw TypeError(
        fmt::format("设置项{}的值类型不正确: {}", name, to_json_text(value, kCompactJson)));
  }
}

Json Config::to_json() const {
  Json out = Json::object();
  for (const FieldInfo& f : kFields) out[std::string(f.name)] = f.get(*this);
  return out;
}

Config Config::load() { return load(ROOT()); }

Config Config::load(const fs::path& root_in, const Platform& env) {
  const fs::path root = root_in.is_absolute() ? root_in : fs::absolute(root_in);
  Json file = read_json_file(root / "config.json");
  if (!file.is_object()) throw ValueError("config.json必须是JSON对象");

  // Keys that are no setting are left out of the working copy only; the file on disk is not
  // touched by loading.
  Json data = Json::object();
  for (auto it = file.begin(); it != file.end(); ++it) {
    if (is_field(it.key())) data[it.key()] = it.value();
  }

  const Config defaults;
  for (const char* key : kFilledKeys) {
    if (missing_or_empty(data, key)) data[key] = defaults.get(key);
  }
  // Runs after the fill above, which guarantees that martingale_ai_max_pending_per_side has a
  // value to copy.
  if (missing_or_empty(data, "hybrid_max_pending_per_side")) {
    data["hybrid_max_pending_per_side"] = data["martingale_ai_max_pending_per_side"];
  }
  data["hybrid_martingale_total_stop_loss"] =
      bounded_money(data["hybrid_martingale_total_stop_loss"], 10.0);
  data["hybrid_martingale_single_side_profit_target"] =
      bounded_money(data["hybrid_martingale_single_side_profit_target"], 5.0);
  data["martingale_ai_direction_mode"] = direction_mode(data["martingale_ai_direction_mode"]);
  data["martingale_ai_trade_frequency"] =
      martingale_frequency(data["martingale_ai_trade_frequency"]);

  auto signed_flag = data.find("safe_exit_target_signed");
  bool is_signed = false;
  // A flag that does not convert exactly, such as the number 2, is judged by truthiness; a missing
  // one counts as false.
  if (signed_flag != data.end() && !convert(*signed_flag, is_signed))
    is_signed = truthy(*signed_flag);
  if (!is_signed) {
    auto loss = data.find("exit_max_floating_loss");
    double value = loss == data.end() ? 10.0 : floating_loss_number(*loss);
    // Without the flag the number is taken as an unsigned amount: 25 and -25 both become -25, and
    // a missing value becomes -10. Setting the flag in the same step marks the value as signed, so
    // a later load of saved settings leaves it alone.
    data["exit_max_floating_loss"] = -std::fabs(value);
    data["safe_exit_target_signed"] = true;
  }

  Config config;
  const std::pair<const char*, fs::path> path_defaults[] = {
      {"mt5_executable", env.program_files() / "MetaTrader 5" / "terminal64.exe"},
      {"mt5_data_dir", env.app_data() / "MetaQuotes" / "Terminal"},
      {"provider_config", "private/provider.json"},
      {"telegram_config", "private/telegram.json"},
      {"demo_curve_path", "demo_data/demo_curve.csv"},
  };
  for (const auto& [key, fallback] : path_defaults) {
    fs::path chosen = fallback;
    auto it = data.find(key);
    if (it != data.end()) {
      // null is an error for these paths, while an empty text or a value that is not text takes
      // the default.
      if (it->is_null()) throw KeyError(fmt::format("设置项{}不能为null", key));
      // An empty text would name the data root itself; it takes the default.
      if (it->is_string() && !it->get<std::string>().empty()) chosen = it->get<std::string>();
      // Removed so that the general loop below does not set the raw text again, which would anchor
      // it at ROOT() instead of the root given to this load.
      data.erase(key);
    }
    // The path is absolute by now, so set() leaves it as it is.
    field_or_throw(key).set(config, under_root(root, chosen).string());
  }

  for (auto it = data.begin(); it != data.end(); ++it) {
    // A value that does not convert exactly keeps the record default.
    field_or_throw(it.key()).set(config, it.value());
  }
  return config;
}

namespace {
// One mutex for all paths in this process. It covers the whole read, merge and write; two writers
// that both read the old file would otherwise lose one set of changes.
std::mutex& config_file_mutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void update_config_file(const fs::path& path, const Json& keys, bool create_if_missing) {
  if (!keys.is_object()) throw TypeError("写入config.json的内容必须是JSON对象");
  std::lock_guard<std::mutex> lock(config_file_mutex());
  Json data;
  try {
    data = read_json_file(path);
  } catch (const OsError& e) {
    // Only a missing file may count as empty, and only on request. Any other read error goes up,
    // so an unreadable file is not replaced by one that holds just the new keys.
    if (!(e.not_found() && create_if_missing)) throw;
    data = Json::object();
  }
  if (!data.is_object()) throw ValueError("config.json必须是JSON对象");
  // Merges at the top level: a nested object is replaced as a whole, and keys not named in `keys`
  // stay as they were, even those Config does not know.
  for (auto it = keys.begin(); it != keys.end(); ++it) data[it.key()] = it.value();
  write_json_atomic(path, data, kFileJson);
}

Json config_fields(const Config& config, const std::vector<std::string>& names) {
  Json out = Json::object();
  for (const std::string& name : names) out[name] = config.get(name);
  return out;
}

SharedConfig::SharedConfig(Config initial)
    : current_(std::make_shared<const Config>(std::move(initial))) {}

// The lock covers only the pointer copy. The caller's Config never changes and stays valid after
// later updates, so values that belong together should come from one snapshot.
std::shared_ptr<const Config> SharedConfig::snapshot() const {
  std::lock_guard<std::mutex> lock(pointer_mutex_);
  return current_;
}

std::shared_ptr<const Config> SharedConfig::update(const std::function<void(Config&)>& fn) {
  // Held from the copy to the publication, so two updates cannot start from the same snapshot and
  // drop each other's change. Readers need only the other mutex and are not held up by fn. The
  // mutex is not recursive: fn must not call update() or commit() on this object. If fn throws,
  // nothing is published.
  std::lock_guard<std::mutex> serial(update_mutex_);
  auto next = std::make_shared<Config>(*snapshot());
  fn(*next);
  std::shared_ptr<const Config> published = std::move(next);
  std::lock_guard<std::mutex> lock(pointer_mutex_);
  current_ = published;
  return published;
}

std::shared_ptr<const Config> SharedConfig::commit(const fs::path& config_path,
                                                   const Json& changes) {
  if (!changes.is_object()) throw TypeError("设置修改必须是JSON对象");
  std::lock_guard<std::mutex> serial(update_mutex_);
  Config next = *snapshot();
  std::vector<std::string> names;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    // An unknown name or a refused value throws here, before the file or the shared snapshot has
    // changed, so a batch is applied whole or not at all.
    next.set(it.key(), it.value());
    names.push_back(it.key());
  }
  // Writes the converted values from `next`, not the raw input, so a relative path is saved in its
  // absolute form. If the write throws, the old snapshot stays in force.
  update_config_file(config_path, config_fields(next, names));
  auto published = std::make_shared<const Config>(std::move(next));
  std::lock_guard<std::mutex> lock(pointer_mutex_);
  current_ = published;
  return published;
}

}  // namespace qv::foundation
