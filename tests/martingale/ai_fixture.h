#pragma once
// A controller fixture with martingale AI roles answered by the fake AI
// provider, on the fixture's bridge and clock, with the calendar unavailable.
#include <memory>

#include "foundation/secret_store.h"
#include "martingale/ai_controller.h"
#include "martingale/controller_fixture.h"
#include "support/fake_ai_provider.h"

namespace qv::martingale::test {

class MartingaleAiTest : public ControllerTest {
 protected:
  void write_provider() {
    foundation::save_secret_json(root / "private" / "provider.json",
                                 Json{{"provider",
                                       {{"base_url", fake.base_url()},
                                        {"model", "mg"},
                                        {"api_key", "k"},
                                        {"api_format", "openai_chat"}}}},
                                 protector);
  }
  // Writes the provider file and builds `ai` over it.
  void build_ai() {
    write_provider();
    AiControllerOptions o;
    o.provider_config = root / "private" / "provider.json";
    o.bridge = bridge;
    o.clock = &clock;
    o.protector = &protector;
    o.provider_env.clock = &clock;
    o.event_options.base_url = "http://127.0.0.1:1";
    o.event_options.timeout_seconds = 1;
    ai = std::make_shared<AiController>(o);
  }

  qv::testing::FakeAiProvider fake;
  foundation::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
};

}  // namespace qv::martingale::test
