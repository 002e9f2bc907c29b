// config.json as a user or an older release left it: loading refuses only with
// the program's own errors, and a key update never replaces a file it cannot
// read as an object.
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "fuzz_support.h"

using namespace qv;
using namespace qv::foundation;

namespace {
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = fuzz::scratch() / "root";
  static const bool made = std::filesystem::create_directories(root);
  (void)made;
  const auto path = root / "config.json";
  const auto bytes = fuzz::as_text(data, size);
  fuzz::write_file(path, bytes);
  try {
    Config::load(root).to_json();
  } catch (const Error&) {
  }
  try {
    update_config_file(path, Json{{"symbol", "XAUUSD"}});
  } catch (const Error&) {
    if (read_all(path) != bytes) fuzz::broken("a refused update changed config.json");
  }
  return 0;
}
