// An experience package from another installation: verified before anything
// reads it; refusals are ExperiencePackageError (or another program error).
#include "foundation/errors.h"
#include "foundation/experience_package.h"
#include "fuzz_support.h"

using namespace qv;
using namespace qv::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = fuzz::scratch() / "package.qvexp";
  fuzz::write_file(path, fuzz::as_text(data, size));
  try {
    inspect_experience(path);
  } catch (const Error&) {
  }
  try {
    read_experience_json(path);
  } catch (const Error&) {
  }
  return 0;
}
