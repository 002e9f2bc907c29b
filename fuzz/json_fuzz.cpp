// JSON text as the program reads it from files, AI answers and venues: the
// reader refuses only with JsonDecodeError, and whatever it accepts is written
// in every form as text that reads back to the same text.
#include <string>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "fuzz_support.h"

using namespace qv;
using namespace qv::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = parse_json(fuzz::as_text(data, size));
  } catch (const JsonDecodeError&) {
    return 0;
  }
  const JsonForm forms[] = {kFileJson, kCompactJson, kPythonJson, ascii_escaped(kCompactJson),
                            sorted_keys(kFileJson)};
  for (const JsonForm& form : forms) {
    const std::string text = to_json_text(value, form);
    if (to_json_text(parse_json(text), form) != text) fuzz::broken("written JSON does not read back");
  }
  return 0;
}
