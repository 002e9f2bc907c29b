// Writes the seeds that are best made by the program itself, so they follow its
// formats: experience packages exported from the tests' fixture scopes, and a
// config.json with every field at its default.
// Usage: fuzz_seeds <seed folder>   (writes <folder>/experience/*, <folder>/config/*)
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/config.h"
#include "foundation/experience_package.h"
#include "foundation/json.h"
#include "support/experience_fixtures.h"
#include "support/temp_dir.h"

using namespace qv;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <seed folder>\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out / "experience");
  std::filesystem::create_directories(out / "config");

  testing::TempDir root;
  const testing::ExperienceScope scopes[] = {
      testing::make_trader_scope(root.path()),
      testing::make_martingale_scope(root.path()),
      testing::make_exchange_scope(root.path()),
  };
  int n = 0;
  for (const auto& scope : scopes) {
    // Two daily files keep the seeds small; the fuzzer grows them as it likes.
    foundation::export_experience(scope.target, out / "experience" / ("scope" + std::to_string(n++) + ".qvexp"),
                                  "1.10.14", 2);
  }
  std::ofstream(out / "config" / "defaults.json", std::ios::binary)
      << foundation::to_json_text(foundation::Config().to_json());
  return 0;
}
